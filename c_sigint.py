# Ctrl-C from another process at a random moment during the first searches (serial, parallel,
# masked), then every kind again. argv: CACHE SEED MAXDELAY
import sys; sys.path.insert(0, '/work/scratch/attack2')
from common import *
cache, seed, maxd = sys.argv[1] == '1', int(sys.argv[2]), float(sys.argv[3])
setup_cache(cache)
import subprocess
exp = json.load(open(f'{SCR}/exp_{sys.argv[4]}.json'))
objs = build(kinds=('s',))
rng = random.Random(seed)
res = []
for kind in rng.sample(['s', 'p', 'ms', 'mp'], 4):
    d = rng.uniform(0, maxd)
    killer = subprocess.Popen(['/bin/sh', '-c', f'sleep {d}; kill -INT {os.getpid()}'])
    t0 = time.monotonic(); out = None; tret = None
    try:
        try:
            r = run_kind(objs, kind); tret = time.monotonic()
            out = 'ok' if norm(r) == exp[kind] else 'WRONG'
            killer.wait()
            time.sleep(0.05)  # the signal lands here when the search was quicker
        finally:
            killer.wait()
    except KeyboardInterrupt:
        tk = time.monotonic()
        out = (out or '') + f'KI(after return {tk - tret:.3f}s)' if tret else f'KI(in call, {tk - t0:.3f}s)'
    except BaseException as e:
        out = 'EXC ' + repr(e)[:200]
    res.append((kind, round(d, 3), out))
final = {}
for kind in ['s', 'p', 'ms', 'mp']:
    try: final[kind] = 'ok' if norm(run_kind(objs, kind)) == exp[kind] else 'WRONG'
    except BaseException as e: final[kind] = 'EXC ' + repr(e)[:200]
print(json.dumps({'res': res, 'final': final, 'handler': str(signal.getsignal(signal.SIGINT))}))
