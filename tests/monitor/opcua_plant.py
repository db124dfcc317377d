"""A real OPC UA server for the tests: the client library's own server, on
a free port of 127.0.0.1, running in an event loop on a thread of its own,
with a variable per tag under ns=2 (ns=2;s=NAME). Stopped and started again
on the same port, it is a new server (no session of before survives)."""

import asyncio
import threading

from asyncua import Server, ua
from asyncua.crypto.permission_rules import User, UserRole

NAMESPACE = "urn:kavelin:test-plant"


class _Users:
    """Lets in only the one user with the one password."""

    def __init__(self, user, password):
        self.user, self.password = user, password

    def get_user(self, iserver, username=None, password=None, certificate=None):
        if username == self.user and password == self.password:
            return User(role=UserRole.User, name=username)
        return None


class Plant:
    def __init__(self, values, *, user=None, password=None, certificate=None,
                 private_key=None, timeout=20.0):
        self.values = dict(values)          # name -> first value (a number)
        self.user, self.password = user, password
        self.certificate, self.private_key = certificate, private_key
        self.timeout = timeout
        self.port = 0
        self.server = None
        self.variables = {}
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"opc.tcp://127.0.0.1:{self.port}"

    def _call(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(self.timeout)

    def start(self):
        self._call(self._start())
        return self

    async def _start(self):
        server = Server(user_manager=_Users(self.user, self.password) if self.user else None)
        await server.init()
        server.set_endpoint(f"opc.tcp://127.0.0.1:{self.port}/")
        server.set_server_name("kavelin test plant")
        server.disable_clock()  # its clock task ends only at its next second
        if self.certificate is not None:
            await server.load_certificate(self.certificate)
            await server.load_private_key(self.private_key)
            server.set_security_policy([ua.SecurityPolicyType.Basic256Sha256_SignAndEncrypt])
        if self.user is not None:
            server.set_identity_tokens([ua.UserNameIdentityToken])
        index = await server.register_namespace(NAMESPACE)
        plant = await server.nodes.objects.add_object(ua.NodeId("plant", index), "plant")
        self.variables = {}
        for name, value in self.values.items():
            # Of any data type, as some servers' tags are: a test writes texts
            # and booleans into them too.
            self.variables[name] = await plant.add_variable(
                ua.NodeId(name, index), name, ua.Variant(float(value), ua.VariantType.Double),
                datatype=ua.NodeId(ua.ObjectIds.BaseDataType))
        await server.start()
        self.port = server.bserver.port
        self.server = server

    def stop(self):
        if self.server is not None:
            self._call(self._stop(self.server))
            self.server = None

    @staticmethod
    async def _stop(server):
        # The listening socket is closed first. The library's own stop closes
        # the sessions' connections, awaits their tasks and only then stops
        # listening: a client that tries again at once (as kavelin's does)
        # gets in meanwhile, and the stop then waits on that new connection
        # for as long as the client keeps it open.
        server.bserver._server.close()
        await server.stop()

    def close(self):
        self.stop()
        self._call(self._cancel_the_rest())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(self.timeout)
        self.loop.close()

    async def _cancel_the_rest(self):
        """The tasks a stopped server leaves (its sessions' timers), ended."""
        rest = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for task in rest:
            task.cancel()
        await asyncio.gather(*rest, return_exceptions=True)

    def set(self, name, value, status=None):
        """Write a value (and a status code's name, such as 'BadSensorFailure')."""
        self._call(self._set(name, value, status))

    async def _set(self, name, value, status):
        variable = self.variables[name]
        kind = (ua.VariantType.Boolean if isinstance(value, bool) else
                ua.VariantType.String if isinstance(value, str) else ua.VariantType.Double)
        code = ua.StatusCode(getattr(ua.StatusCodes, status or "Good"))
        await self.server.write_attribute_value(
            variable.nodeid, ua.DataValue(ua.Variant(value, kind), StatusCode=code))
