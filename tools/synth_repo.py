#!/usr/bin/env python3
"""Writes a synthetic Python repository for the init benchmark.

Every module holds CALLS functions, each making one model call to a local server with a
templated prompt (an f-string over the function's parameters), in the form the detectors
recognise, so every call becomes an atom with a template.

Usage: synth_repo.py FOLDER ATOMS [CALLS]   (CALLS per file, default 5)
"""

import os
import sys

# Calls stand more than 10 lines apart, so the detectors never merge two of them as one site.
CALL = '''
def ask_{index}(plant, season):
    """Care advice number {index}.

    Asks the local model how to care for a plant in a season and
    returns the text of its answer.
    """
    season = season.strip().lower()
    response = requests.post(
        "http://localhost:11434/api/generate",
        json={{"model": "llama3", "prompt": f"Advice {index}: how do I care for {{plant}} in {{season}}?"}},
    )
    return response.json()["response"]
'''


def write_repository(folder, atoms, calls_per_file):
    os.makedirs(folder, exist_ok=True)
    index = 0
    module = 0
    while index < atoms:
        calls = min(calls_per_file, atoms - index)
        body = ['"""Synthetic module %d."""\nimport requests\n' % module]
        for _ in range(calls):
            body.append(CALL.format(index=index))
            index += 1
        with open(os.path.join(folder, "module_%04d.py" % module), "w", encoding="utf-8") as out:
            out.write("\n".join(body))
        module += 1
    with open(os.path.join(folder, "README.md"), "w", encoding="utf-8") as out:
        out.write("# Synthetic repository\n\n%d model calls in %d modules.\n" % (atoms, module))


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: synth_repo.py FOLDER ATOMS [CALLS]")
    write_repository(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) == 4 else 5)


if __name__ == "__main__":
    main()
