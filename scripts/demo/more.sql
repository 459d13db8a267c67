-- More demo articles of today: :n of them (psql variable), alternating the two sources,
-- spread between the newest stored article of today (or midnight) and now, so that a higher
-- id is never older, as with articles that keep arriving. Titles and texts are put together from a few
-- phrases so that a long home page still reads like news.
with today(t0) as (select greatest(date_trunc('day', now()),
                                   (select max(created_at) from articles where created_at <= now()))),
base(max_id) as (select coalesce(max(id), 0) from articles),
phrase(places, topics, bodies) as (select
  array['u središtu grada', 'na istočnoj obali', 'u starom kvartu', 'kod glavnog kolodvora', 'na sveučilištu'],
  array['Otvorena nova pješačka zona', 'Počela obnova parka', 'Održan koncert na otvorenom',
        'Stanari traže više parkirnih mjesta', 'Volonteri očistili obalu'],
  array[E'Građani su novost dočekali s odobravanjem.\nGradske službe najavljuju da će radovi biti gotovi prije ljeta.',
        E'Događaj je okupio nekoliko stotina ljudi.\nOrganizatori već planiraju sljedeće okupljanje.',
        E'Predstavnici mjesnog odbora sastali su se s gradonačelnikom.\nDogovoren je novi sastanak za idući tjedan.'])
insert into articles (title, content, slug, original_url, source_id, created_at)
select topics[1 + i % 5] || ' ' || places[1 + (i / 5) % 5],
       bodies[1 + i % 3],
       'demo-vijest-' || (max_id + i),
       'https://' || case when i % 2 = 0 then 'vopa' else 'drimaljovac' end || '.example/vijesti/' || (max_id + i),
       case when i % 2 = 0 then 1 else 2 end,
       t0 + (now() - t0) * i / (:n + 1)
from generate_series(1, :n) as i, today, base, phrase
order by i;
