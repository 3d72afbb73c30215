#!/usr/bin/python3
"""Reads a metrics file with the Prometheus Python client's parser and
prints its samples as JSON: {"name{label=value,...}": value, ...} plus
"#types": {family: type}. A file the parser refuses ends with status 1."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    out = {"#types": {}}
    for family in text_string_to_metric_families(text):
        out["#types"][family.name] = family.type
        for sample in family.samples:
            labels = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items()))
            out[f"{sample.name}{{{labels}}}"] = sample.value
    print(json.dumps(out))


if __name__ == "__main__":
    main()
