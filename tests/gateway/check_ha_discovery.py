#!/usr/bin/env python3
"""Checks Home Assistant discovery messages against the schema of the documented fields.

Usage: check_ha_discovery.py SCHEMA MESSAGES
MESSAGES holds one message a line, "TOPIC PAYLOAD", the topic
homeassistant/<component>/<node>/<object>/config. Prints one line per fault and exits 1
when there is any; a number's min must lie below its max.
"""
import json
import sys

import jsonschema


def joined(schema, component):
    """The component's fields and the common ones, and none other."""
    common, own = schema["$defs"]["common"], schema["$defs"][component]
    return {
        "$defs": schema["$defs"],
        "type": "object",
        "properties": {**common["properties"], **own["properties"]},
        "required": common["required"] + own["required"],
        "additionalProperties": False,
    }


def main():
    schema = json.load(open(sys.argv[1]))
    faults = []
    count = 0
    for line in open(sys.argv[2]):
        line = line.rstrip("\n")
        if not line:
            continue
        topic, _, payload = line.partition(" ")
        parts = topic.split("/")
        if len(parts) != 5 or parts[0] != "homeassistant" or parts[4] != "config":
            faults.append(f"{topic}: not a discovery topic")
            continue
        component = parts[1]
        if component not in ("sensor", "number", "button"):
            faults.append(f"{topic}: component {component} is none the gateway announces")
            continue
        try:
            doc = json.loads(payload)
        except ValueError as e:
            faults.append(f"{topic}: not JSON: {e}")
            continue
        validator = jsonschema.Draft202012Validator(joined(schema, component))
        for error in validator.iter_errors(doc):
            faults.append(f"{topic}: {error.message}")
        if component == "number" and not doc.get("min", 0) < doc.get("max", 100):
            faults.append(f"{topic}: min is not below max")
        count += 1
    for f in faults:
        print(f)
    print(f"{count} messages, {len(faults)} faults")
    return 1 if faults or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
