-- Who owns the site's database and what the site's role may do in it. Run by psql as the
-- cluster's superuser, connected to any database of the cluster (postgres), after the site's
-- login role "trelovanik" exists; scripts/postgres-setup and the deploy tests run it.
--
-- The owner is "trelovanik_owner", a role that cannot log in: the database, its public schema
-- and the table articles belong to it, and whoever writes articles (the gatherer) works as it,
-- either as the superuser (SET ROLE trelovanik_owner) or through a login role of its own that
-- is a member (GRANT trelovanik_owner TO gatherer). The site's role "trelovanik" may connect,
-- look up the schema and read articles, nothing else: no writing, no creating (tables,
-- schemas, temporary tables, functions), no dropping or altering, since it owns nothing.
--
-- Idempotent, and it migrates the earlier layout in place (where "trelovanik" owned the
-- database, the schema and the table): ownership changes hands, rows stay where they are.
\set ON_ERROR_STOP 1
SET client_min_messages = warning;

SELECT 'CREATE ROLE trelovanik_owner NOLOGIN'
  WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'trelovanik_owner') \gexec
ALTER ROLE trelovanik_owner NOLOGIN;
SELECT 'CREATE DATABASE trelovanikweb OWNER trelovanik_owner'
  WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = 'trelovanikweb') \gexec
ALTER DATABASE trelovanikweb OWNER TO trelovanik_owner;
-- By default every role may connect and create temporary tables, and the owner of the
-- database may create schemas. No temporary tables for anyone but the owner; CONNECT stays
-- PostgreSQL's default for every role (pg_hba.conf decides who may log in at all: the
-- site's role, the gatherer's, an operator's), and the site's role has its own grant, so it
-- keeps it where an operator revokes PUBLIC's.
REVOKE ALL ON DATABASE trelovanikweb FROM PUBLIC, trelovanik;
GRANT CONNECT ON DATABASE trelovanikweb TO PUBLIC;
GRANT CONNECT ON DATABASE trelovanikweb TO trelovanik;

\connect trelovanikweb
SET client_min_messages = warning;
ALTER SCHEMA public OWNER TO trelovanik_owner;
-- Before PostgreSQL 15 every role could create objects in the public schema.
REVOKE ALL ON SCHEMA public FROM PUBLIC, trelovanik;
GRANT USAGE ON SCHEMA public TO trelovanik;

SET ROLE trelovanik_owner;
CREATE TABLE IF NOT EXISTS public.articles (
  id bigserial PRIMARY KEY,
  title text,
  content text,
  slug text,
  original_url text,
  source_id bigint,
  created_at timestamptz DEFAULT now()
);
RESET ROLE;
-- An existing table changes owner with its id sequence (owned by the column).
ALTER TABLE public.articles OWNER TO trelovanik_owner;
REVOKE ALL ON TABLE public.articles FROM PUBLIC, trelovanik;
GRANT SELECT ON TABLE public.articles TO trelovanik;
SELECT format('REVOKE ALL ON SEQUENCE %s FROM PUBLIC, trelovanik',
              pg_get_serial_sequence('public.articles', 'id'))
  WHERE pg_get_serial_sequence('public.articles', 'id') IS NOT NULL \gexec
