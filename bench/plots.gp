# Plots for docs/benchmarks.md from the raw files that bench/run leaves in its output folder:
#   gnuplot -e "dir='build/bench'" bench/plots.gp
if (!exists("dir")) dir = "build/bench"
set terminal pngcairo size 900,520 font ",10"
set grid

# Round-trip distributions: the library's reported RTT against the bare UDP echo, as CDFs.
set output dir."/rtt-cdf.png"
set title "Loopback round trip: kwDllNode ping (reported RTT) against a bare UDP echo"
set xlabel "round trip (us)"
set ylabel "fraction of pings at or below"
set key bottom right
# Sample counts first: stats obeys the ranges set for the plot.
stats dir."/rtt-unpinned-lib.txt" using 1 name "S1" nooutput
stats dir."/rtt-unpinned-echo.txt" using 1 name "S2" nooutput
stats dir."/rtt-pinned-lib.txt" using 1 name "S3" nooutput
stats dir."/rtt-pinned-echo.txt" using 1 name "S4" nooutput
set xrange [0:40]
set yrange [0:1]
plot dir."/rtt-unpinned-lib.txt"  using 1:(1.0/S1_records) smooth cumulative lw 2 title "kwDllNode, unpinned", \
     dir."/rtt-unpinned-echo.txt" using 1:(1.0/S2_records) smooth cumulative lw 2 title "bare UDP echo, unpinned", \
     dir."/rtt-pinned-lib.txt"    using 1:(1.0/S3_records) smooth cumulative lw 2 dt 2 title "kwDllNode, one CPU", \
     dir."/rtt-pinned-echo.txt"   using 1:(1.0/S4_records) smooth cumulative lw 2 dt 2 title "bare UDP echo, one CPU"

# Server memory and CPU against held sessions (loadgen lines "sessions N rss R per_session P idle_cpu_share C keepalive_round_cpu_s K share_at_15s S").
set output dir."/server-sessions.png"
set title "kwserver: resident memory and CPU against held sessions (keepalive every 15 s each)"
set xlabel "sessions held"
set ylabel "resident memory (MiB)"
set y2label "server CPU share (1 = one core)"
set ytics nomirror
set y2tics
set autoscale x
set autoscale y
set autoscale y2
set key top left
plot "< grep '^sessions' ".dir."/hold.txt" using 2:($4/1048576) with linespoints lw 2 title "resident memory", \
     "< grep '^sessions' ".dir."/hold.txt" using 2:12 axes x1y2 with linespoints lw 2 title "CPU share at one keepalive per session per 15 s"
