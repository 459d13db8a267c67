-- The demo articles: several of today at various ages, a few of earlier days, from both
-- sources (1 = vopa, 2 = drimaljovac). Written for the demo; inserted oldest first so that the
-- newest article carries the highest id, as the home page orders them.
-- Ages of today's articles are clamped into today (never before midnight), so the demo shows
-- a full home page whatever the hour.
with today(t0) as (select date_trunc('day', now())),
demo(n, title, content, slug, original_url, source_id, created_at) as (values
  (1, 'Gradsko vijeće usvojilo proračun za iduću godinu',
   E'Nakon višesatne rasprave vijećnici su većinom glasova usvojili proračun od 48 milijuna eura.\nNajveći dio novca ide u obnovu škola i vrtića te u javni prijevoz.\nOporba je upozorila da su troškovi za održavanje cesta ponovno premali.',
   'gradsko-vijece-usvojilo-proracun', 'https://vopa.example/vijesti/gradsko-vijece-proracun', 1,
   now() - interval '4 days 3 hours'),
  (2, 'Sajam knjiga otvoren rekordnim brojem izlagača',
   E'Ovogodišnji sajam knjiga okupio je više od dvjesto izlagača iz šest zemalja.\nPosjetitelje očekuju predstavljanja novih naslova, radionice za djecu i večernji razgovori s autorima.',
   'sajam-knjiga-otvoren', 'https://drimaljovac.example/kultura/sajam-knjiga', 2,
   now() - interval '2 days 5 hours'),
  (3, 'Vodostaj rijeke u padu, mjere opreza ostaju na snazi',
   E'Vodostaj je tijekom noći pao za tridesetak centimetara.\nCivilna zaštita i dalje dežura uz nasipe, a stanovnicima se savjetuje da ne prilaze obali.',
   'vodostaj-rijeke-u-padu', 'https://vopa.example/vijesti/vodostaj-u-padu', 1,
   now() - interval '1 day 2 hours'),
  (4, 'Nova biciklistička staza povezat će dva naselja',
   E'Radovi na stazi dugoj šest kilometara počinju u proljeće.\nStaza će biti odvojena od kolnika i osvijetljena cijelom dužinom.\nProjekt je dijelom financiran iz europskih fondova.',
   'nova-biciklisticka-staza', 'https://drimaljovac.example/grad/biciklisticka-staza', 2,
   now() - interval '9 hours'),
  (5, 'Tržnica od ponedjeljka radi dulje',
   E'Gradska tržnica od ponedjeljka je otvorena do 15 sati.\nProdavači kažu da su kupci to tražili već godinama, osobito oni koji rade u jutarnjoj smjeni.',
   'trznica-radi-dulje', 'https://vopa.example/vijesti/trznica-radno-vrijeme', 1,
   now() - interval '5 hours 20 minutes'),
  (6, 'Mladi šahisti osvojili ekipno prvenstvo',
   E'Ekipa šahovskog kluba osvojila je prvo mjesto na državnom prvenstvu za mlade.\nTrener ističe da su djeca cijelu godinu trenirala tri puta tjedno.\n\nSljedeći cilj im je europsko natjecanje u srpnju.',
   'mladi-sahisti-prvaci', 'https://drimaljovac.example/sport/mladi-sahisti', 2,
   now() - interval '2 hours 40 minutes'),
  (7, 'Meteorolozi najavljuju sunčan i topao vikend',
   E'Nakon kišnog tjedna stiže razdoblje stabilnog vremena.\nNajviše dnevne temperature kretat će se od 18 do 22 °C, a vjetar će biti slab.',
   'suncan-vikend', 'https://vopa.example/vijesti/prognoza-vikend', 1,
   now() - interval '70 minutes'),
  (8, 'Knjižnica uvodi posudbu alata i društvenih igara',
   E'Osim knjiga, članovi gradske knjižnice od danas mogu posuditi bušilicu, ljestve ili društvenu igru.\nPopis predmeta nalazi se na pultu, a posudba traje do dva tjedna.',
   'knjiznica-posudba-alata', 'https://drimaljovac.example/grad/knjiznica-alati', 2,
   now() - interval '25 minutes'),
  (9, 'Autobusna linija 7 privremeno mijenja trasu',
   E'Zbog radova na mostu linija 7 do kraja mjeseca vozi obilaznicom.\nPolasci s glavnog kolodvora ostaju isti, a vožnja traje pet minuta dulje.',
   'linija-7-mijenja-trasu', 'https://vopa.example/vijesti/linija-7', 1,
   now() - interval '3 minutes')
)
insert into articles (title, content, slug, original_url, source_id, created_at)
select title, content, slug, original_url, source_id,
       -- a past article keeps its day; one of today stays after midnight, in insertion order
       case when created_at < t0 and now() - created_at < interval '1 day'
            then t0 + n * interval '1 second' else created_at end
from demo, today
order by n;
