# Sourced by the benchmark scripts. The host's share of this machine's CPU time that it kept
# for others (steal), from /proc/stat: on a shared virtual machine a run with much of it
# measures the neighbours.
#   m=$(cpu_mark); ...run...; steal_pct "$m" "$(cpu_mark)"    # percent, one decimal
# And the median of numbers: median 3 1 2 -> 2.
cpu_mark() { awk '/^cpu / {t = 0; for (i = 2; i <= NF; i++) t += $i; print $9, t}' /proc/stat; }
steal_pct() {
  awk -v a="$1" -v b="$2" 'BEGIN {split(a, x, " "); split(b, y, " ");
    d = y[2] - x[2]; printf "%.1f", (d > 0 ? 100 * (y[1] - x[1]) / d : 0)}'
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
