"""Reads a Prometheus text exposition (version 0.0.4) with the Prometheus project's own parser
and prints it as JSON: {"families": {name: type}, "samples": [[name, {labels}, value], ...]}.
Exits non-zero, with the parser's complaint, when the text does not parse."""
import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    families = {}
    samples = []
    for family in text_string_to_metric_families(text):
        families[family.name] = family.type
        for s in family.samples:
            value = s.value
            if math.isinf(value):
                value = "+Inf" if value > 0 else "-Inf"
            elif math.isnan(value):
                value = "NaN"
            samples.append([s.name, s.labels, value])
    json.dump({"families": families, "samples": samples}, sys.stdout)


if __name__ == "__main__":
    main()
