"""The deployed front end, whole, in the network namespace the test runs in: a private
PostgreSQL cluster on 127.0.0.1:5433 (the database host, its roles as
scripts/postgres-roles.sql makes them, TLS with a certificate from a CA the stack makes),
PgBouncer on 127.0.0.1:5432
from deploy/pgbouncer.ini, the server (build/web) on 127.0.0.1:8080 with the settings of
deploy/trelovanik-web.env and its metrics on 127.0.0.1:9100, and nginx on 127.0.0.1:80 from
deploy/nginx-sidecar.conf. The deploy files are used as shipped; only their placeholders and
the paths of their logs, sockets and caches are filled in.

Run as root inside a network namespace of its own (`unshare --net` with lo up): every port
here is fixed, and nothing outside the namespace is touched."""

import http.client
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time

def pg_bin():
    """The installed server's programs, of the major scripts/pg-major names (15 or 17)."""
    tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "pg-major")
    major = subprocess.run([tool], check=True, capture_output=True, text=True).stdout.strip()
    return f"/usr/lib/postgresql/{major}/bin"


PG_BIN = pg_bin()
PG_PORT = 5433
BOUNCER_PORT = 5432
WEB_PORT = 8080
METRICS_PORT = 9100
NGINX_PORT = 80


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def as_postgres(cmd, **kw):
    # From /: the checkout may be a directory the postgres account cannot enter.
    return run(["runuser", "-u", "postgres", "--"] + cmd, cwd="/", **kw)


def wait_port(port, timeout=15.0, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process for port {port} exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port} after {timeout} s")


def get(port, path, timeout=30.0, host="127.0.0.1"):
    """One GET on a fresh connection: (status, body bytes)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request("GET", path, headers={"Host": host})
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def sockets_to(pid, port):
    """How many TCP sockets of process `pid` are connected to remote port `port`."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        m = re.fullmatch(r"socket:\[(\d+)\]", target)
        if m:
            inodes.add(m.group(1))
    n = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                remote_port = int(fields[2].rsplit(":", 1)[1], 16)
                if remote_port == port and fields[9] in inodes:
                    n += 1
    return n


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class TestCA:
    """A certificate authority of the test's own (openssl), in `d`, issuing server
    certificates for a subjectAltName ("IP:127.0.0.1", "DNS:name")."""

    def __init__(self, d, name="Trelovanik test CA"):
        os.makedirs(d, exist_ok=True)
        self.dir = d
        self.key, self.cert = f"{d}/ca.key", f"{d}/ca.crt"
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", f"/CN={name}"])

    def issue(self, stem, san, owner=None):
        key, csr, crt, ext = (f"{self.dir}/{stem}.{x}" for x in ("key", "csr", "crt", "ext"))
        run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key, "-out", csr, "-subj", f"/CN={stem}"])
        with open(ext, "w") as f:
            f.write(f"subjectAltName = {san}\nbasicConstraints = CA:FALSE\n"
                    "keyUsage = digitalSignature\nextendedKeyUsage = serverAuth\n")
        run(["openssl", "x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key,
             "-CAcreateserial", "-out", crt, "-days", "2", "-extfile", ext])
        os.chmod(key, 0o600)
        if owner:
            shutil.chown(key, owner)
            shutil.chown(crt, owner)
        return crt, key


class Stack:
    def __init__(self, source_dir, build_dir):
        self.src = source_dir
        self.build = build_dir
        self.dir = tempfile.mkdtemp(prefix="trelovanik-stack-")
        os.chmod(self.dir, 0o755)  # postgres and nginx's workers enter it
        self.procs = {}
        self.password = secrets.token_hex(16)
        self.env_file = self._read_env_file()

    # --- the database host -------------------------------------------------------------

    def _pg_ctl(self, *args):
        return as_postgres([f"{PG_BIN}/pg_ctl", "-D", f"{self.dir}/pg", "-w", "-t", "60",
                            "-l", f"{self.dir}/pgsock/postgres.log"] + list(args))

    def psql(self, sql, db="trelovanikweb"):
        return as_postgres([f"{PG_BIN}/psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1",
                            "-h", f"{self.dir}/pgsock", "-p", str(PG_PORT), "-d", db],
                           input=sql).stdout

    def start_database(self, layout="owner"):
        """A private cluster with the site's role and database. layout "owner": as
        scripts/postgres-setup leaves it (scripts/postgres-roles.sql: trelovanik_owner owns,
        the site's role reads); "legacy": as it was before, the site's role owning the
        database and the table (what the privilege test migrates)."""
        os.makedirs(f"{self.dir}/pgsock")
        shutil.chown(f"{self.dir}/pgsock", "postgres")
        os.makedirs(f"{self.dir}/pg")
        shutil.chown(f"{self.dir}/pg", "postgres")
        as_postgres([f"{PG_BIN}/initdb", "-D", f"{self.dir}/pg", "-A", "scram-sha-256",
                     "--auth-local=trust", "-E", "UTF8", "--locale=C.UTF-8"])
        # TLS as on the database host: a certificate for 127.0.0.1 (PgBouncer's host= here)
        # from a CA of the test's own, which PgBouncer checks (verify-full).
        self.ca = TestCA(f"{self.dir}/tls")
        crt, key = self.ca.issue("database", "IP:127.0.0.1", owner="postgres")
        with open(f"{self.dir}/pg/postgresql.auto.conf", "a") as f:
            f.write(f"listen_addresses = '127.0.0.1'\nport = {PG_PORT}\n"
                    f"unix_socket_directories = '{self.dir}/pgsock'\n"
                    f"ssl = on\nssl_cert_file = '{crt}'\nssl_key_file = '{key}'\n"
                    "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n")
        self.start_postgres()
        self.psql(f"create role trelovanik login password '{self.password}';\n", db="postgres")
        if layout == "legacy":
            self.psql("create database trelovanikweb owner trelovanik;\n", db="postgres")
            self.psql("set role trelovanik;\n"
                      "create table articles (id bigserial primary key, title text, content text,\n"
                      "  slug text, original_url text, source_id bigint,\n"
                      "  created_at timestamptz default now());\n")
        else:
            self.apply_roles()

    def apply_roles(self):
        with open(f"{self.src}/scripts/postgres-roles.sql") as f:
            self.psql(f.read(), db="postgres")

    def start_postgres(self):
        self._pg_ctl("start")

    def restart_postgres(self, mode):
        self._pg_ctl("restart", "-m", mode)

    def stop_postgres(self, mode="fast"):
        self._pg_ctl("stop", "-m", mode)

    def postgres_pids(self):
        with open(f"{self.dir}/pg/postmaster.pid") as f:
            master = int(f.readline())
        children = subprocess.run(["pgrep", "-P", str(master)], capture_output=True,
                                  text=True).stdout.split()
        return [master] + [int(c) for c in children]

    def add_article(self, id_, title, content, slug, age="0 minutes"):
        self.psql("insert into articles (id, title, content, slug, original_url, source_id,"
                  " created_at) values ("
                  f"{int(id_)}, $t${title}$t$, $c${content}$c$, $s${slug}$s$,"
                  f" 'https://example.com/{int(id_)}', 1, now() - interval '{age}');\n")

    # --- the front-end host ------------------------------------------------------------

    def _read_env_file(self):
        env = {}
        with open(f"{self.src}/deploy/trelovanik-web.env") as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#"):
                    k, _, v = line.partition("=")
                    env[k] = v
        return env

    def start_bouncer(self, db_port=PG_PORT):
        """PgBouncer pooling onto 127.0.0.1:`db_port` (the cluster, or a TCP front before
        it); the userlist is read from the cluster."""
        d = f"{self.dir}/bouncer"
        os.makedirs(d, exist_ok=True)
        shutil.chown(d, "postgres")
        with open(f"{self.src}/deploy/pgbouncer.ini") as f:
            ini = f.read()
        ini = ini.replace("host=DATABASE-HOST port=5432", f"host=127.0.0.1 port={db_port}")
        ini = ini.replace("/run/pgbouncer", d)
        ini = ini.replace("/etc/pgbouncer/hba.conf", f"{d}/hba.conf")
        ini = ini.replace("/etc/pgbouncer/userlist.txt", f"{d}/userlist.txt")
        ini = ini.replace("/etc/pgbouncer/database-ca.crt", self.ca.cert)
        ini += f"\nlogfile = {d}/pgbouncer.log\npidfile = {d}/pgbouncer.pid\n"
        with open(f"{d}/pgbouncer.ini", "w") as f:
            f.write(ini)
        shutil.copy(f"{self.src}/deploy/pgbouncer-hba.conf", f"{d}/hba.conf")
        # The shipped script, pointed at the private cluster by psql's own variables.
        run([f"{self.src}/deploy/pgbouncer-userlist", f"{d}/userlist.txt", "trelovanik"],
            env=dict(os.environ, PGHOST=f"{self.dir}/pgsock", PGPORT=str(PG_PORT)))
        with open(f"{d}/userlist.txt") as f:
            assert f.readline().startswith('"trelovanik" "SCRAM-SHA-256$'), "userlist"
        for name in ("pgbouncer.ini", "hba.conf"):
            shutil.chown(f"{d}/{name}", "postgres")
        # pgbouncer itself drops to the postgres account, so that its pid is the one signalled.
        self.procs["pgbouncer"] = subprocess.Popen(
            ["pgbouncer", "-u", "postgres", f"{d}/pgbouncer.ini"], cwd="/",
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(BOUNCER_PORT, proc=self.procs["pgbouncer"])

    def stop_bouncer(self):
        self._stop("pgbouncer", signal.SIGINT)

    def bouncer_admin(self, command):
        """A command on PgBouncer's admin console over its Unix socket, as the unit's drop-in
        and the README's runbook use it."""
        try:
            return as_postgres([f"{PG_BIN}/psql", "-X", "-At", "-h", f"{self.dir}/bouncer", "-p",
                                str(BOUNCER_PORT), "-U", "postgres", "-d", "pgbouncer", "-c",
                                command]).stdout
        except subprocess.CalledProcessError as e:
            raise RuntimeError(f"pgbouncer {command}: {e.stderr.strip()}") from e

    def start_web(self, extra_env=None):
        with open(f"{self.dir}/db-password", "w") as f:
            f.write(self.password + "\n")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "DB_PASSWORD_FILE": f"{self.dir}/db-password",
               "SITE_URL": "https://vijesti.example.org"}
        env.update({k: v for k, v in self.env_file.items() if v})
        env.update(extra_env or {})
        self.close_logs()
        self.web_log = open(f"{self.dir}/web.log", "w")
        self.procs["web"] = subprocess.Popen([f"{self.build}/web"], cwd=self.src, env=env,
                                             stdout=self.web_log, stderr=subprocess.STDOUT)
        wait_port(WEB_PORT, proc=self.procs["web"])
        if env.get("METRICS_ADDR"):
            wait_port(METRICS_PORT, proc=self.procs["web"])

    def web_pid(self):
        return self.procs["web"].pid

    def _nginx(self, name, subs, site_conf, port, main, workers, connections, http_extra=""):
        """Runs nginx from {dir}/{name} with `site_conf` included in its http block, its
        directories `subs` made for the workers' user, and waits for `port`."""
        d = f"{self.dir}/{name}"
        for sub in subs:
            os.makedirs(f"{d}/{sub}", exist_ok=True)
            shutil.chown(f"{d}/{sub}", "nobody")
        with open(f"{d}/site.conf", "w") as f:
            f.write(site_conf)
        with open(f"{d}/nginx.conf", "w") as f:
            f.write(f"daemon off;\n{main}worker_processes {workers};\n"
                    f"pid {d}/nginx.pid;\nerror_log {d}/logs/error.log;\n"
                    f"events {{ worker_connections {connections}; }}\n"
                    "http {\n"
                    f"  client_body_temp_path {d}/temp/body;\n"
                    f"  proxy_temp_path {d}/temp/proxy;\n"
                    f"  fastcgi_temp_path {d}/temp/fastcgi;\n"
                    f"  uwsgi_temp_path {d}/temp/uwsgi;\n"
                    f"  scgi_temp_path {d}/temp/scgi;\n"
                    f"{http_extra}"
                    f"  include {d}/site.conf;\n"
                    "}\n")
        self.procs[name] = subprocess.Popen(["nginx", "-p", d, "-c", f"{d}/nginx.conf"],
                                            stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
        wait_port(port, proc=self.procs[name])

    def start_nginx(self):
        d = f"{self.dir}/nginx"
        with open(f"{self.src}/deploy/nginx-sidecar.conf") as f:
            conf = f.read()
        conf = conf.replace("FRONT-END-ADDRESS:80", f"127.0.0.1:{NGINX_PORT}")
        conf = conf.replace("BALANCER-ADDRESS", "127.0.0.2")
        conf = conf.replace("/var/lib/nginx", f"{d}/cache")
        conf = conf.replace("/var/log/nginx", f"{d}/logs")
        conf = conf.replace("/usr/share/trelovanik-web/error-pages/", self.error_pages() + "/")
        self._nginx("nginx", ("logs", "cache", "temp"), conf, NGINX_PORT,
                    main="master_process on;\n", workers=2, connections=4096,
                    http_extra="  keepalive_timeout 65;\n")

    def error_pages(self):
        """deploy/error-pages copied where nginx's workers may read (the checkout may be a
        directory only root enters)."""
        d = f"{self.dir}/error-pages"
        if not os.path.isdir(d):
            shutil.copytree(f"{self.src}/deploy/error-pages", d)
            os.chmod(d, 0o755)
        return d

    def start_balancer(self, port, frontends, tls=None):
        """deploy/nginx-balancer.conf on 127.0.0.1:`port` in front of `frontends` (two
        "host:port" strings in place of FRONT-END-1:80 and FRONT-END-2:80). tls: None for
        plain HTTP on `port` (the https server without its TLS, no redirect), or (https port,
        certificate chain file, key file) for the file as shipped, its redirect on `port`."""
        d = f"{self.dir}/balancer"
        with open(f"{self.src}/deploy/nginx-balancer.conf") as f:
            conf = f.read()
        conf = conf.replace("FRONT-END-1:80", frontends[0]).replace("FRONT-END-2:80", frontends[1])
        if tls is None:
            conf = re.sub(r"\n# Port 80 only sends readers to https.*?\n}\n", "\n", conf, flags=re.S)
            conf = re.sub(r"\n *ssl_[a-z_]+ [^\n]*;", "", conf)
            conf = conf.replace("listen 443 ssl ", f"listen 127.0.0.1:{port} ")
        else:
            conf = conf.replace("listen 80 ", f"listen 127.0.0.1:{port} ")
            conf = conf.replace("listen 443 ssl ", f"listen 127.0.0.1:{tls[0]} ssl ")
            conf = conf.replace("/etc/letsencrypt/live/SITE-NAME/fullchain.pem", tls[1])
            conf = conf.replace("/etc/letsencrypt/live/SITE-NAME/privkey.pem", tls[2])
            conf = conf.replace("/var/www/letsencrypt", f"{d}/acme")
        conf = conf.replace("/var/log/nginx", f"{d}/logs")
        conf = conf.replace("/usr/share/trelovanik-web/error-pages/", self.error_pages() + "/")
        self._nginx("balancer", ("logs", "temp"), conf, port,
                    main="", workers=1, connections=1024)

    def balancer_log(self):
        with open(f"{self.dir}/balancer/logs/trelovanik-balancer.access.log") as f:
            return f.read()

    def nginx_log(self):
        with open(f"{self.dir}/nginx/logs/trelovanik-web.access.log") as f:
            return f.read()

    def up(self, nginx=True, web_env=None):
        self.start_database()
        self.start_bouncer()
        self.start_web(web_env)
        if nginx:
            self.start_nginx()

    def _stop(self, name, sig=signal.SIGTERM):
        p = self.procs.pop(name, None)
        if p is None or p.poll() is not None:
            return
        p.send_signal(sig)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    def close_logs(self):
        log = getattr(self, "web_log", None)
        if log is not None:
            log.close()
            self.web_log = None

    def down(self):
        for name in ("balancer", "nginx", "web"):
            self._stop(name, signal.SIGTERM)
        self.close_logs()
        self._stop("pgbouncer", signal.SIGINT)
        if os.path.exists(f"{self.dir}/pg/postmaster.pid"):
            # A stopped postgres (SIGSTOP) must go on before it can stop.
            for pid in self.postgres_pids():
                try:
                    os.kill(pid, signal.SIGCONT)
                except ProcessLookupError:
                    pass
            try:
                self.stop_postgres("immediate")
            except subprocess.CalledProcessError:
                pass
        if os.environ.get("KEEP_STACK_DIR"):
            print("stack files kept in", self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


def in_private_namespace():
    """True when this process's network namespace has no interface but loopback, as a fresh
    `unshare --net` has (the tests refuse to run elsewhere: their ports are fixed)."""
    with open("/proc/self/net/dev") as f:
        names = [line.split(":", 1)[0].strip() for line in f.readlines()[2:]]
    return names == ["lo"]
