"""The Grafana dashboard's queries are PromQL that Prometheus accepts: each one, with the
dashboard's variables given values, goes through `promtool check rules` as a recording rule;
and each names only series the server exports (or Prometheus' own `up`)."""

import json
import os
import re
import subprocess
import sys
import tempfile

src = sys.argv[1]
with open(f"{src}/deploy/grafana-dashboard.json") as f:
    dash = json.load(f)
exprs = [t["expr"] for p in dash["panels"] for t in p["targets"]]
assert exprs, "no queries"
known = re.compile(r"^(trelovanik_[a-z_]+|process_[a-z_]+|up)$")
with tempfile.NamedTemporaryFile("w", suffix=".yml", delete=False) as f:
    f.write("groups:\n  - name: dashboard\n    rules:\n")
    for i, e in enumerate(exprs):
        e = e.replace("$instance", ".*")
        for name in re.findall(r"\b([a-z_]+)\{", e):
            assert known.match(name), f"query {i} names {name}"
        f.write(f"      - record: dashboard:q{i}\n        expr: {json.dumps(e)}\n")
    path = f.name
try:
    r = subprocess.run(["promtool", "check", "rules", path], capture_output=True, text=True)
    print(r.stdout, r.stderr)
    sys.exit(r.returncode)
finally:
    os.unlink(path)
