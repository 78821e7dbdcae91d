#!/usr/bin/env python3
# Encodes gRPC bodies with the protocol buffer library itself, for the schema-less decoder's
# test: one line per body, "<name> <hex>". The message types are built from a descriptor here,
# so no generated code and no protoc are needed.
import gzip
import struct

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

F = descriptor_pb2.FieldDescriptorProto


def message_class(pool, name):
    descriptor = pool.FindMessageTypeByName(name)
    # GetMessageClass came with protobuf 4.22; Debian 12 has 4.21.
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(descriptor)
    return message_factory.MessageFactory(pool).GetPrototype(descriptor)


def add(message, name, number, kind, label=F.LABEL_OPTIONAL, type_name=None):
    field = message.field.add(name=name, number=number, type=kind, label=label)
    if type_name:
        field.type_name = type_name


def build_pool():
    file = descriptor_pb2.FileDescriptorProto(name="probe.proto", package="probe", syntax="proto3")
    role = file.message_type.add(name="Role")
    add(role, "name", 1, F.TYPE_STRING)
    add(role, "level", 2, F.TYPE_INT32)
    user = file.message_type.add(name="User")
    add(user, "name", 1, F.TYPE_STRING)
    add(user, "id", 2, F.TYPE_INT64)
    add(user, "role", 3, F.TYPE_MESSAGE, type_name=".probe.Role")
    add(user, "tags", 4, F.TYPE_INT32, label=F.LABEL_REPEATED)  # packed in proto3
    add(user, "score", 5, F.TYPE_DOUBLE)
    add(user, "ratio", 6, F.TYPE_FLOAT)
    add(user, "delta", 7, F.TYPE_SINT32)
    add(user, "blob", 8, F.TYPE_BYTES)
    add(user, "offset", 9, F.TYPE_INT32)
    add(user, "greeting", 10, F.TYPE_STRING)
    tick = file.message_type.add(name="Tick")
    add(tick, "seq", 1, F.TYPE_INT32)
    add(tick, "note", 2, F.TYPE_STRING)
    pool = descriptor_pool.DescriptorPool()
    pool.Add(file)
    return pool


def framed(payload, compressed=False):
    return struct.pack(">BI", 1 if compressed else 0, len(payload)) + payload


def main():
    pool = build_pool()
    User = message_class(pool, "probe.User")
    Tick = message_class(pool, "probe.Tick")
    user = User(name="alice", id=42, tags=[1, 2, 300], score=1.5, ratio=1.5, delta=-3,
                blob=b"\x00\xff\x10", offset=-1, greeting="h\u00e9llo \u2713")
    user.role.name = "admin"
    user.role.level = 1
    print("unary", framed(user.SerializeToString()).hex())
    stream = b"".join(
        framed(gzip.compress(Tick(seq=i, note="tick %d" % i).SerializeToString()), True)
        for i in (1, 2, 3))
    print("stream", stream.hex())


if __name__ == "__main__":
    main()
