"""The generated tessaro_grpc Python modules load and speak our contract."""

import subprocess
import sys

import pytest

from tessaro_grpc import resources_pb2, service_pb2, service_pb2_grpc, status_code_pb2, status_pb2


def test_runner_item_one_of_request_and_round_trip():
    item = service_pb2.RunnerItem(id="task-abc-1")
    item.auto_annotation_request.task.id = "abc"
    item.processing_info.runner_method_type = resources_pb2.UNARY_UNARY
    assert item.WhichOneof("request") == "auto_annotation_request"

    copy = service_pb2.RunnerItem.FromString(item.SerializeToString())
    assert copy == item
    assert copy.auto_annotation_request.task.id == "abc"


def test_status_codes_and_stub_exist():
    status = status_pb2.Status(code=status_code_pb2.RUNNER_STREAM_START, description="Success")
    assert status.code == status_code_pb2.RUNNER_STREAM_START
    assert resources_pb2.TaskInputSource.INPUT != 0
    assert resources_pb2.TAG | resources_pb2.BOUNDING_BOX == 3
    assert hasattr(service_pb2_grpc, "TessaroApiStub")


# Run in a fresh interpreter: parses and serializes a RunnerItem with the
# generated class and with a class built from descriptors at run time (a
# pool of its own), and prints how many times slower the latter is.
SPEED_OF_GENERATED_CLASSES = r"""
import sys, timeit
if sys.argv[1] == "messages first":
    from tessaro_grpc import service_pb2
    import tessaro_protocol
else:
    import tessaro_protocol
    from tessaro_grpc import service_pb2
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

pool = descriptor_pool.DescriptorPool()
added = set()

def add(file):
    if file.name in added:
        return
    for dependency in file.dependencies:
        add(dependency)
    proto = descriptor_pb2.FileDescriptorProto()
    file.CopyToProto(proto)
    pool.Add(proto)
    added.add(file.name)

add(service_pb2.DESCRIPTOR)
built = message_factory.MessageFactory(pool).GetPrototype(
    pool.FindMessageTypeByName("tessaro_grpc.RunnerItem"))

item = service_pb2.RunnerItem(id="item-1")
for n in range(8):
    item.post_model_outputs_request.inputs.add().data.text.raw = "input %d" % n
data = item.SerializeToString()

def cost(cls):
    return min(timeit.repeat(lambda: cls.FromString(data).SerializeToString(), number=2000,
                             repeat=5))

print(cost(built) / cost(service_pb2.RunnerItem))
"""


@pytest.mark.parametrize("order", ["messages first", "runner first"])
def test_messages_are_backed_by_the_generated_code_whatever_is_imported_first(order):
    pytest.importorskip("tessaro_protocol")
    run = subprocess.run([sys.executable, "-c", SPEED_OF_GENERATED_CLASSES, order],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    # Generated code parses and serializes several times faster (4 to 6
    # times here); classes built at run time would be as slow as the copy.
    assert float(run.stdout) > 2, run.stdout
