#!/usr/bin/python3
"""A Modbus TCP master for the tests (pymodbus), driven through standard input.

    modbus_client.py HOST PORT

Prints "ready" once connected. Commands, one per line (unit 1, protocol
addresses):
    read FC ADDR COUNT        FC 1, 2, 3 or 4; prints "ok V V ..."
    write FC ADDR V [V ...]   FC 5 or 6 (one value), 15 or 16; prints "ok"
A request the server refuses prints "exception CODE"; one that gets no valid
answer prints "error TEXT". Ends when standard input closes.
"""
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse

READS = {1: "read_coils", 2: "read_discrete_inputs", 3: "read_holding_registers", 4: "read_input_registers"}


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def run(client, words):
    fc = int(words[1])
    addr = int(words[2])
    numbers = [int(w) for w in words[3:]]
    if words[0] == "read":
        reply = getattr(client, READS[fc])(addr, numbers[0], slave=1)
    elif fc == 5:
        reply = client.write_coil(addr, bool(numbers[0]), slave=1)
    elif fc == 6:
        reply = client.write_register(addr, numbers[0], slave=1)
    elif fc == 15:
        reply = client.write_coils(addr, [bool(n) for n in numbers], slave=1)
    elif fc == 16:
        reply = client.write_registers(addr, numbers, slave=1)
    else:
        return "error unknown function %d" % fc
    if isinstance(reply, ExceptionResponse):
        return "exception %d" % reply.exception_code
    if reply is None or not hasattr(reply, "function_code") or reply.isError():
        return "error %s" % reply
    if words[0] != "read":
        return "ok"
    values = reply.bits[:numbers[0]] if fc in (1, 2) else reply.registers
    return " ".join(["ok"] + [str(int(v)) for v in values])


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    client = ModbusTcpClient(sys.argv[1], port=int(sys.argv[2]), timeout=5, retries=0)
    if not client.connect():
        sys.stderr.write("cannot connect\n")
        return 1
    say("ready")
    for line in sys.stdin:
        words = line.split()
        try:
            say(run(client, words))
        except Exception as exc:  # pylint: disable=broad-except
            say("error %s" % exc)
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
