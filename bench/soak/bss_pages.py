#!/usr/bin/env python3
"""Where a running program's resident data pages are: for each input section of .data and .bss
in its linker map (one per variable, as -fdata-sections gives), the bytes that lie on pages
present in memory, from /proc/<pid>/pagemap.  Pages that only map the kernel's shared zero page
(read, never written) are not counted: they are not in the resident figure.  Needs root.

  bss_pages.py <pid> <program path as mapped> <linker map> [min KiB, default 4]
"""
import re
import shutil
import struct
import subprocess
import sys

PAGE = 4096
KPF_ZERO_PAGE = 24


def sections(map_path):
    """(address, size, name) of every .data/.bss input section of the map."""
    out = []
    pending = None
    one_line = re.compile(r'^ (\.(?:bss|data|data\.rel\.ro)\S*)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s')
    name_only = re.compile(r'^ (\.(?:bss|data|data\.rel\.ro)\S*)\s*$')
    addr_size = re.compile(r'^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s')
    with open(map_path) as f:
        for line in f:
            m = one_line.match(line)
            if m:
                out.append((int(m.group(2), 16), int(m.group(3), 16), m.group(1)))
                pending = None
                continue
            m = name_only.match(line)
            if m:
                pending = m.group(1)
                continue
            if pending:
                m = addr_size.match(line)
                if m:
                    out.append((int(m.group(1), 16), int(m.group(2), 16), pending))
                pending = None
    return [s for s in out if s[1] > 0]


def readable(names):
    """The variables' names demangled, when c++filt is there."""
    if not shutil.which('c++filt'):
        return names
    split = [re.match(r'^(\.(?:bss|data\.rel\.ro|data))\.?(.*)$', n).groups() for n in names]
    out = subprocess.run(['c++filt'], input='\n'.join(v for _, v in split), text=True,
                         capture_output=True).stdout.split('\n')
    return [f'{sec} {var}' for (sec, _), var in zip(split, out)]


def load_base(pid, program):
    with open(f'/proc/{pid}/maps') as f:
        for line in f:
            p = line.split()
            if len(p) > 5 and p[5] == program and int(p[2], 16) == 0:
                return int(p[0].split('-')[0], 16)
    sys.exit(f'bss_pages: {program} is not mapped by {pid}')


def main():
    pid, program, map_path = sys.argv[1:4]
    min_kib = int(sys.argv[4]) if len(sys.argv) > 4 else 4
    base = load_base(pid, program)
    with open(f'/proc/{pid}/pagemap', 'rb') as pagemap, open('/proc/kpageflags', 'rb') as flags:
        def resident(va):
            pagemap.seek(va // PAGE * 8)
            entry = struct.unpack('<Q', pagemap.read(8))[0]
            if not entry >> 63 & 1:
                return False
            flags.seek((entry & ((1 << 55) - 1)) * 8)
            return not struct.unpack('<Q', flags.read(8))[0] >> KPF_ZERO_PAGE & 1

        rows = []
        for addr, size, name in sections(map_path):
            lo, hi = base + addr, base + addr + size
            held = 0
            page = lo // PAGE * PAGE
            while page < hi:
                if resident(page):
                    held += min(hi, page + PAGE) - max(lo, page)
                page += PAGE
            rows.append((size, held, name))
    total = sum(r[1] for r in rows)
    print(f'  resident data of the program by variable: {total // 1024} KiB of '
          f'{sum(r[0] for r in rows) // 1024} KiB')
    shown = [r for r in sorted(rows, reverse=True) if r[0] >= min_kib * 1024]
    for (size, held, _), name in zip(shown, readable([r[2] for r in shown])):
        print(f'  {held // 1024:6d} KiB of {size // 1024:6d} KiB  {name}')


if __name__ == '__main__':
    main()
