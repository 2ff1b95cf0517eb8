#!/usr/bin/python3
"""A Modbus TCP client for the gateway's tests, on pymodbus (Debian's python3-pymodbus).

usage: modbus_client.py PORT WORDORDER REQUEST...
Sends the requests, each a JSON object, in order on one connection, and prints one JSON
line per request:
  {"fn": "read_input" | "read_holding", "unit": 1, "address": 0, "count": 2}
      -> {"registers": [...], "floats": [...], "uints": [...]}  (32-bit values decoded by
         pymodbus in WORDORDER, "abcd" or "cdab", from each pair of registers)
  {"fn": "write_float" | "write_uint", "unit": 1, "address": 0, "value": 12.5}
      -> {"ok": true}  (the value encoded by pymodbus in WORDORDER, written with 16)
  {"fn": "write_registers", "unit": 1, "address": 0, "values": [1, 2]}
  {"fn": "write_register", "unit": 1, "address": 0, "value": 1}     (function 06)
  {"fn": "write_coil", "unit": 1, "address": 0, "value": true}
  {"fn": "read_coils", "unit": 1, "address": 0, "count": 1}         (function 01)
An exception answer prints {"exception": CODE}; no answer {"error": "..."}.
"""
import json
import math
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.constants import Endian
from pymodbus.payload import BinaryPayloadBuilder, BinaryPayloadDecoder
from pymodbus.pdu import ExceptionResponse


def main():
    port = int(sys.argv[1])
    word = Endian.Big if sys.argv[2] == "abcd" else Endian.Little
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=10, retries=0)
    if not client.connect():
        print(json.dumps({"error": "cannot connect"}), flush=True)
        return 1
    for arg in sys.argv[3:]:
        req = json.loads(arg)
        fn, unit, address = req["fn"], req.get("unit", 1), req.get("address", 0)
        try:
            if fn in ("read_input", "read_holding"):
                call = client.read_input_registers if fn == "read_input" else client.read_holding_registers
                rsp = call(address, req.get("count", 2), slave=unit)
            elif fn in ("write_float", "write_uint"):
                builder = BinaryPayloadBuilder(byteorder=Endian.Big, wordorder=word)
                if fn == "write_float":
                    builder.add_32bit_float(float(req["value"]))  # "nan" too
                else:
                    builder.add_32bit_uint(req["value"])
                rsp = client.write_registers(address, builder.to_registers(), slave=unit)
            elif fn == "write_registers":
                rsp = client.write_registers(address, req["values"], slave=unit)
            elif fn == "write_register":
                rsp = client.write_register(address, req["value"], slave=unit)
            elif fn == "write_coil":
                rsp = client.write_coil(address, req["value"], slave=unit)
            elif fn == "read_coils":
                rsp = client.read_coils(address, req.get("count", 1), slave=unit)
            else:
                raise ValueError("unknown fn " + fn)
        except Exception as e:  # pylint: disable=broad-except
            print(json.dumps({"error": str(e)}), flush=True)
            client.close()
            client.connect()
            continue
        if isinstance(rsp, ExceptionResponse):
            out = {"exception": rsp.exception_code}
        elif rsp.isError():
            out = {"error": str(rsp)}
        elif hasattr(rsp, "registers") and fn.startswith("read"):
            regs = list(rsp.registers)
            out = {"registers": regs}
            if len(regs) % 2 == 0:
                floats, uints = [], []
                for i in range(0, len(regs), 2):
                    pair = BinaryPayloadDecoder.fromRegisters(regs[i:i + 2], byteorder=Endian.Big,
                                                              wordorder=word)
                    f = pair.decode_32bit_float()
                    floats.append(f if math.isfinite(f) else None)
                    pair.reset()
                    uints.append(pair.decode_32bit_uint())
                out["floats"], out["uints"] = floats, uints
        else:
            out = {"ok": True}
        print(json.dumps(out), flush=True)
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
