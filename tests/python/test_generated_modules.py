"""The generated tessaro_grpc Python modules load and speak our contract."""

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
