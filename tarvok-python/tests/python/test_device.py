"""Device: backend selection and lifetime."""

import pytest


@pytest.mark.parametrize("backend", [None, "webgpu", "WebGPU", "WEBGPU"])
def test_gpu_backend_names_open_a_device(rd, backend):
    d = rd.Device() if backend is None else rd.Device(backend)
    assert d.backend_name == "webgpu"
    assert rd.Array([1.5], d).tolist() == [1.5]


def test_backend_by_keyword(rd):
    assert rd.Device(backend="webgpu").backend_name == "webgpu"


@pytest.mark.parametrize("backend", ["cuda", "CUDA", "Cuda", "cUdA"])
def test_cuda_is_never_available(rd, backend):
    with pytest.raises(RuntimeError, match="^no compatible accelerator adapter available: "):
        rd.Device(backend)


@pytest.mark.parametrize("backend, shown", [
    ("Vulkan", '"vulkan"'),
    ("", '""'),
    ('we"ird\n', '"we\\"ird\\n"'),
    ("MÉTAL", '"mÉtal"'),
    ("a\0b", '"a\\0b"'),
    ("x\x1b[31m\x7f", '"x\\u{1b}[31m\\u{7f}"'),
])
def test_other_backend_names_are_refused(rd, backend, shown):
    with pytest.raises(ValueError) as info:
        rd.Device(backend)
    assert str(info.value) == f"unsupported backend {shown}; expected 'webgpu' or 'cuda'"


@pytest.mark.parametrize("backend", [1, b"webgpu", ["webgpu"], "\udc80"])
def test_backend_must_be_text(rd, backend):
    with pytest.raises(TypeError, match="^argument 'backend': ."):
        rd.Device(backend)


def test_device_argument_errors(rd):
    with pytest.raises(TypeError):
        rd.Device("webgpu", "extra")
    with pytest.raises(TypeError):
        rd.Device(name="webgpu")


def test_backend_name_is_read_only(rd, device):
    with pytest.raises(AttributeError):
        device.backend_name = "x"


def test_arrays_outlive_their_device_object(rd):
    d = rd.Device()
    a = rd.Array([1.0, 2.0, 3.0], d)
    b = a * 2.0
    b.tolist()  # fills the staging pool before it is emptied
    del d
    assert a.tolist() == [1.0, 2.0, 3.0]
    assert (b + a).tolist() == [3.0, 6.0, 9.0]


def test_devices_are_independent(rd):
    d1, d2 = rd.Device(), rd.Device()
    a = rd.Array([1.0, 4.0], d1)
    b = rd.Array([1.0, 4.0], d2)
    assert (a.sqrt() + 1.0).tolist() == (b.sqrt() + 1.0).tolist() == [2.0, 3.0]
