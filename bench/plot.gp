# Time against radius from the benchmark's CSV:
#   gnuplot -e "csv='bench.csv'" -e "png='bench.png'" bench/plot.gp
if (!exists("csv")) csv = 'bench.csv'
if (!exists("png")) png = 'bench.png'
set terminal pngcairo size 900,560 font ",11"
set output png
set datafile separator ","
set key autotitle columnhead top left
set title "1024x1024 three-channel photo, grey guide, 256 levels (all three channels)"
set xlabel "radius r (window 2r+1)"
set ylabel "seconds"
set logscale xy
set xtics (2, 5, 10, 20, 40)
set xrange [1.7:48]
set grid
plot csv using 1:4 with linespoints lw 2 title "direct weighted median, 1 thread", \
     csv using 1:8 with linespoints lw 2 dt 2 title "baseline engine exp, 1 worker", \
     csv using 1:2 with linespoints lw 2 title "tarsel exp, 1 worker", \
     csv using 1:9 with linespoints lw 2 dt 2 title "baseline engine exp, all workers", \
     csv using 1:3 with linespoints lw 2 title "tarsel exp, all workers", \
     csv using 1:10 with linespoints lw 2 dt 2 title "baseline engine off, all workers", \
     csv using 1:7 with linespoints lw 2 title "tarsel off, all workers", \
     csv using 1:6 with linespoints lw 2 title "cv::medianBlur"
