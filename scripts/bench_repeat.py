#!/usr/bin/env python3
"""Medians and spreads of benchmark ratios over interleaved process runs.

Runs every program named in a rows file once per round, the programs one
after the other, for --runs rounds (program A, B, C, A, B, C, ...), so that
a quiet or busy stretch of a shared machine falls on every program alike.
Each run is one process with one repetition of each benchmark it needs; the
ratio of a row (our speed over the peer's) is taken inside each run, and the
report gives its median with the lowest and highest of the runs, next to the
median figures of both sides and the load average around the rounds.

  scripts/bench_repeat.py --bin build/bench/bin --rows scripts/bench_rows.txt \
      --runs 5 --cpus 6 --min-time 0.2 [--program bench_msg ...] [--json-dir DIR] \
      [--benchmark_... arguments for every program]

Rows file: one row a line, fields separated by '|':
  program | what is measured | our benchmark | peer label | peer benchmark | metric
metric: cpu or real (time per operation, lower is better) or the name of a
rate counter of both benchmarks (higher is better). '#' starts a comment.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time


def load_rows(path, programs):
    rows = []
    with open(path) as f:
        for line in f:
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            parts = [p.strip() for p in line.split('|')]
            if len(parts) != 6:
                sys.exit(f'{path}: bad row: {line}')
            prog, what, ours, peer_label, peer, metric = parts
            if programs and prog not in programs:
                continue
            rows.append(dict(prog=prog, what=what, ours=ours, peer_label=peer_label,
                             peer=peer, metric=metric))
    return rows


def loadavg():
    with open('/proc/loadavg') as f:
        return float(f.read().split()[0])


def run_once(binary, names, cpus, min_time, extra):
    flt = '|'.join('^' + re.escape(n) + '$' for n in sorted(names))
    cmd = [binary, '--benchmark_filter=' + flt, '--benchmark_format=json',
           '--benchmark_min_time=' + min_time] + extra
    if cpus:
        cmd = ['taskset', '-c', cpus] + cmd
    env = dict(os.environ)
    env['PATH'] = os.path.dirname(binary) + ':' + env.get('PATH', '')
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                         check=False).stdout
    data = json.loads(out)
    return {b['name']: b for b in data['benchmarks'] if b.get('run_type', 'iteration') == 'iteration'}


def figure(bench, metric):
    if metric in ('cpu', 'real'):
        t = bench['cpu_time' if metric == 'cpu' else 'real_time']
        scale = {'ns': 1e-9, 'us': 1e-6, 'ms': 1e-3, 's': 1.0}[bench.get('time_unit', 'ns')]
        return t * scale  # seconds
    return float(bench[metric])


def show(value, metric):
    if metric in ('cpu', 'real'):
        for unit, scale in (('s', 1.0), ('ms', 1e-3), ('us', 1e-6), ('ns', 1e-9)):
            if value >= scale:
                return f'{value / scale:.3g} {unit}'
        return f'{value / 1e-9:.3g} ns'
    for unit, scale in (('G/s', 1e9), ('M/s', 1e6), ('k/s', 1e3)):
        if value >= scale:
            return f'{value / scale:.3g} {unit}'
    return f'{value:.3g}/s'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--bin', default='build/bench/bin')
    ap.add_argument('--rows', default=os.path.join(os.path.dirname(__file__), 'bench_rows.txt'))
    ap.add_argument('--runs', type=int, default=5)
    ap.add_argument('--cpus', default='')
    ap.add_argument('--min-time', default='0.2')
    ap.add_argument('--program', action='append', default=[])
    ap.add_argument('--json-dir', default='')
    # Any other argument (--benchmark_...) goes to every program.
    a, a.extra = ap.parse_known_args()

    rows = load_rows(a.rows, a.program)
    programs = []
    for r in rows:
        if r['prog'] not in programs:
            programs.append(r['prog'])
    names = {p: {n for r in rows if r['prog'] == p for n in (r['ours'], r['peer'])} for p in programs}
    results = {p: [] for p in programs}
    loads = []
    start = time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime())
    for rnd in range(a.runs):
        for p in programs:
            before = loadavg()
            res = run_once(os.path.join(a.bin, p), names[p], a.cpus, a.min_time, a.extra)
            loads.append(before)
            results[p].append(res)
            if a.json_dir:
                os.makedirs(a.json_dir, exist_ok=True)
                with open(os.path.join(a.json_dir, f'{p}.{rnd + 1}.json'), 'w') as f:
                    json.dump(res, f)
            print(f'# round {rnd + 1}/{a.runs} {p} done (load before {before:.2f})',
                  file=sys.stderr, flush=True)
    loads.append(loadavg())
    end = time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime())

    print(f'{a.runs} interleaved runs from {start} to {end}; pinned to CPUs {a.cpus or "(none)"}; '
          f'--benchmark_min_time={a.min_time}; load average (1 min) {min(loads):.2f} to '
          f'{max(loads):.2f}, median {statistics.median(loads):.2f}')
    print()
    print('| program | what is measured | ours (median) | peer: median | ratio median | ratio min-max |')
    print('|---|---|---|---|---|---|')
    for r in rows:
        ours, peer, ratios = [], [], []
        for res in results[r['prog']]:
            if r['ours'] not in res or r['peer'] not in res:
                continue
            o, q = figure(res[r['ours']], r['metric']), figure(res[r['peer']], r['metric'])
            ours.append(o)
            peer.append(q)
            ratios.append(q / o if r['metric'] in ('cpu', 'real') else o / q)
        if not ratios:
            print(f"| `{r['prog']}` | {r['what']} | (no result) | {r['peer_label']} | | |")
            continue
        m = r['metric']
        print(f"| `{r['prog']}` | {r['what']} | {show(statistics.median(ours), m)} | "
              f"{r['peer_label']}: {show(statistics.median(peer), m)} | "
              f"{statistics.median(ratios):.3g} | {min(ratios):.3g}-{max(ratios):.3g} |")


if __name__ == '__main__':
    main()
