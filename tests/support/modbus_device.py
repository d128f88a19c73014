#!/usr/bin/python3
"""A simulated Modbus field device for the tests and benchmarks (pymodbus).

    modbus_device.py tcp HOST PORT [--size N] [--units U,U...]   (PORT 0: any free port)
    modbus_device.py rtu DEVICE BAUD [--size N] [--units U,U...]

Serves every unit id with one table of each kind (holding, input, coils,
discrete), addresses 0 .. N-1 (default 1000); addresses beyond answer
"illegal data address". With --units, each of the units named has tables
of its own and no other unit answers. Prints "ready PORT" (tcp) or "ready"
(rtu) once it serves. Commands on standard input, one per line:
    set TABLE ADDR VALUE [VALUE ...]   writes values (TABLE: holding, input,
                                       coils, discrete); prints "ok"
    set@UNIT TABLE ADDR VALUE [...]    the same in the tables of one unit
    get TABLE ADDR                     prints "value V"
    count                              prints "count N": read requests so far
    unreachable UNIT                   answers requests for UNIT with exception
                                       11, as a gateway whose device behind it
                                       does not answer; prints "ok"
    reachable UNIT                     serves UNIT again; prints "ok"
    delay MS                           answers every read MS milliseconds late
                                       (0: at once); prints "ok"
Ends when standard input closes.
"""
import asyncio
import sys
import threading
import time

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.exceptions import NoSuchSlaveException
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer
from pymodbus.transaction import ModbusRtuFramer

FUNCTION = {"coils": 1, "discrete": 2, "holding": 3, "input": 4}


class CountingContext(ModbusSlaveContext):
    """Counts the read requests the device answers."""

    reads = 0
    delay_ms = 0

    def getValues(self, fc_as_hex, address, count=1):
        CountingContext.reads += 1
        if CountingContext.delay_ms > 0:
            time.sleep(CountingContext.delay_ms / 1000.0)
        return super().getValues(fc_as_hex, address, count)


class GatewayContext(ModbusServerContext):
    """Units behind the gateway that do not answer: the server answers
    their requests with exception 11 (gateway target failed to respond)."""

    unreachable = set()

    def __getitem__(self, slave):
        if slave in GatewayContext.unreachable:
            raise NoSuchSlaveException("unit %d does not answer" % slave)
        return super().__getitem__(slave)


def make_context(size):
    blocks = {name: ModbusSequentialDataBlock(0, [0] * size) for name in ("di", "co", "hr", "ir")}
    return CountingContext(zero_mode=True, **blocks)


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def command_loop(slaves, loop, stop):
    slave = slaves[min(slaves)]
    for line in sys.stdin:
        words = line.split()
        try:
            if words[0] == "set" or words[0].startswith("set@"):
                target = slaves[int(words[0][4:])] if words[0] != "set" else slave
                target.setValues(FUNCTION[words[1]], int(words[2]), [int(v) for v in words[3:]])
                say("ok")
            elif words[0] == "get":
                say("value %d" % slave.getValues(FUNCTION[words[1]], int(words[2]), 1)[0])
                CountingContext.reads -= 1
            elif words[0] == "count":
                say("count %d" % CountingContext.reads)
            elif words[0] in ("unreachable", "reachable"):
                unit = int(words[1])
                if words[0] == "unreachable":
                    GatewayContext.unreachable.add(unit)
                else:
                    GatewayContext.unreachable.discard(unit)
                say("ok")
            elif words[0] == "delay":
                CountingContext.delay_ms = int(words[1])
                say("ok")
            else:
                say("error unknown command")
        except (IndexError, KeyError, ValueError) as exc:
            say("error %s" % exc)
    loop.call_soon_threadsafe(stop.set)


async def serve(args, size, units):
    if units:
        slaves = {unit: make_context(size) for unit in units}
        context = GatewayContext(slaves=slaves, single=False)
    else:
        slaves = {0: make_context(size)}
        context = GatewayContext(slaves=slaves[0], single=True)
    stop = asyncio.Event()
    if args[0] == "tcp":
        server = ModbusTcpServer(context, address=(args[1], int(args[2])), allow_reuse_address=True)
        task = asyncio.create_task(server.serve_forever())
        await server.serving
        ready = "ready %d" % server.server.sockets[0].getsockname()[1]
    else:
        server = ModbusSerialServer(context, framer=ModbusRtuFramer, port=args[1], baudrate=int(args[2]),
                                    bytesize=8, parity="N", stopbits=1, timeout=0.005)
        await server.start()
        task = None
        ready = "ready"
    threading.Thread(target=command_loop, args=(slaves, asyncio.get_running_loop(), stop), daemon=True).start()
    say(ready)
    await stop.wait()
    await server.shutdown()
    if task is not None:
        task.cancel()


def main():
    args = sys.argv[1:]
    size = 1000
    if "--size" in args:
        at = args.index("--size")
        size = int(args[at + 1])
        del args[at:at + 2]
    units = []
    if "--units" in args:
        at = args.index("--units")
        units = [int(u) for u in args[at + 1].split(",")]
        del args[at:at + 2]
    if len(args) != 3 or args[0] not in ("tcp", "rtu"):
        sys.stderr.write(__doc__)
        return 2
    asyncio.run(serve(args, size, units))
    return 0


if __name__ == "__main__":
    sys.exit(main())
