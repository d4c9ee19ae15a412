# Plots for docs/benchmarks.md from the raw files that bench/run leaves in its output folder:
#   gnuplot -e "dir='build/bench'" bench/plots.gp
if (!exists("dir")) dir = "build/bench"
set terminal pngcairo size 900,520 font ",10"
set grid

# Round-trip distributions: the library's reported RTT against the bare UDP echo, as CDFs. Each
# starts from zero at its smallest sample, then climbs by 1/n at each sample.
cdf(f) = "< sort -g '".f."' | awk 'NF { v[++n] = $1 } END { if (n) print v[1], 0; " . \
         "for (i = 1; i <= n; i++) print v[i], i / n }'"
set output dir."/rtt-cdf.png"
set title "Loopback round trip: kwDllNode ping (reported RTT) against a bare UDP echo"
set xlabel "round trip (us)"
set ylabel "fraction of pings at or below"
set key bottom right
# The x axis ends a quarter past the largest 99th percentile of the four, so a busy machine's
# slower run stays on the plot while a lone outlier does not squeeze the rest.
p99(f) = real(system("sort -g '".f."' | awk 'NF { v[++n] = $1 } END { i = int(n * 0.99); if (i < 1) i = 1; print n ? v[i] : 0 }'"))
top = 0
do for [f in "rtt-unpinned-lib rtt-unpinned-echo rtt-pinned-lib rtt-pinned-echo"] {
  q = p99(dir."/".f.".txt")
  top = q > top ? q : top
}
set xrange [0:(top > 0 ? top * 1.25 : 40)]
set yrange [0:1]
plot cdf(dir."/rtt-unpinned-lib.txt")  using 1:2 with lines lw 2 title "kwDllNode, unpinned", \
     cdf(dir."/rtt-unpinned-echo.txt") using 1:2 with lines lw 2 title "bare UDP echo, unpinned", \
     cdf(dir."/rtt-pinned-lib.txt")    using 1:2 with lines lw 2 dt 2 title "kwDllNode, one CPU", \
     cdf(dir."/rtt-pinned-echo.txt")   using 1:2 with lines lw 2 dt 2 title "bare UDP echo, one CPU"

# Server memory and CPU against held sessions, from loadgen's lines
# "sessions N rss R per_session P ... share_at_15s S", the fields taken by name.
held(field) = "< awk '$1 == \"sessions\" { for (i = 1; i < NF; i += 2) if ($i == \"" . field . \
              "\") print $2, $(i + 1) }' '".dir."/hold.txt'"
set output dir."/server-sessions.png"
set title "kwserver: resident memory and CPU against held sessions (a keepalive every 15 s each)"
set xlabel "sessions held"
set ylabel "resident memory (MiB)"
set y2label "server CPU share at one keepalive per session per 15 s (1 = one core)"
set logscale x
set format x "%.0s%c"
set ytics nomirror
set y2tics
set autoscale x
set yrange [0:*]
set y2range [0:*]
set key top left
plot held("rss") using 1:($2/1048576) with linespoints lw 2 pt 7 title "resident memory", \
     held("share_at_15s") using 1:2 axes x1y2 with linespoints lw 2 pt 7 title "CPU share (right axis)"
