cd /work/scratch/attack2
for s in $(seq 1 $3); do
  NUMBA_CACHE_DIR=/work/scratch/attack2/numba-cache taskset -c 4-7 timeout 200 /work/$1/.venv/bin/python -P c_sigint.py $2 $s $4 $1 > out_c_$1_$2_$s.txt 2>&1; echo "rc=$?" >> out_c_$1_$2_$s.txt
done
