"""Bad input of every kind gives TypeError or ValueError naming the argument; any real input works."""

import numpy as np
import pytest

import zerpina
from conftest import PIX, WAVELENGTH, bits

MODEL = dict(x=0.0, y=0.0, z=20e3, r=10.0, pix=PIX, wavelength=WAVELENGTH, shape=(16, 16))
REGION = zerpina.model(1.0, -2.0, 20e3, 10.0, PIX, WAVELENGTH, (24, 24))
START = [0.0, 0.0, 20e3, 10.0]
RANGES = dict(z_range=(5e3, 50e3), r_range=(2.0, 30.0))

# (keyword changed, value, exception, text the message holds)
MODEL_CASES = [
    ("x", 1j, TypeError, "x must be real"),
    ("y", np.complex128(1), TypeError, "y must be real"),
    ("z", "50", TypeError, "z must be"),
    ("r", [1.0, 2.0], ValueError, "r must be a scalar"),
    ("r", np.array([1.0]), ValueError, "r must be a scalar"),
    ("pix", None, TypeError, "pix must be"),
    ("wavelength", True, TypeError, "wavelength must be a real number, not bool"),
    ("wavelength", 10**400, ValueError, "wavelength is too large"),
    ("N", 1 + 2j, TypeError, "N must be real"),
    ("N", object(), TypeError, "N must be"),
    ("shape", (0, 5), ValueError, "shape must hold two integers"),
    ("shape", (5, -1), ValueError, "shape must hold two integers"),
    ("shape", (2**31, 1), ValueError, "shape must hold two integers"),
    ("shape", (5,), ValueError, "shape must be a pair"),
    ("shape", (5, 5, 5), ValueError, "shape must be a pair"),
    ("shape", 16, ValueError, "shape must be a pair"),
    ("shape", (16.0, 16), TypeError, "shape must be a pair of integers"),
    ("shape", (16, 16j), TypeError, "shape must be a pair of integers"),
    ("shape", "ab", TypeError, "shape must be"),
    ("shape", None, TypeError, "shape must be"),
    ("threads", 0, ValueError, "threads must be at least 1"),
    ("threads", -3, ValueError, "threads must be at least 1"),
    ("threads", 1.5, TypeError, "threads must be None or an integer"),
    ("threads", "2", TypeError, "threads must be None or an integer"),
    ("threads", True, TypeError, "threads must be None or an integer"),
]


@pytest.mark.parametrize("function", [zerpina.model, zerpina.jacobian])
@pytest.mark.parametrize("name,value,error,text", MODEL_CASES)
def test_model_arguments(function, name, value, error, text):
    with pytest.raises(error, match=text):
        function(**{**MODEL, name: value})


FIT_CASES = [
    (zerpina.fit, dict(data=REGION[0]), ValueError, "data must be a 2-D array"),
    (zerpina.fit, dict(data=REGION.astype(complex)), TypeError, "data must be real"),
    (zerpina.fit, dict(data=np.zeros((0, 5))), ValueError, "data must not be empty"),
    (zerpina.fit, dict(data=[["a", "b"], ["c", "d"]]), TypeError, "data must be an array of real"),
    (zerpina.fit, dict(data=[[1.0, 2.0], [3.0]]), ValueError, "data must be a 2-D array"),
    (zerpina.fit, dict(data=REGION > 0), TypeError, "data must be an array of real"),
    (zerpina.fit, dict(start=START + [1.0]), ValueError, "start must hold 4"),
    (zerpina.fit, dict(start=[START]), ValueError, "start must be a 1-D array"),
    (zerpina.fit, dict(start=np.array(START) * 1j), TypeError, "start must be real"),
    (zerpina.fit, dict(pix=1j), TypeError, "pix must be real"),
    (zerpina.fit, dict(wavelength=[1.0, 2.0]), ValueError, "wavelength must be a scalar"),
    (zerpina.fit, dict(N="0"), TypeError, "N must be"),
    (zerpina.fit, dict(threads=0), ValueError, "threads must be at least 1"),
]


@pytest.mark.parametrize("function,change,error,text", FIT_CASES)
def test_fit_arguments(function, change, error, text):
    args = {**dict(data=REGION, start=START, pix=PIX, wavelength=WAVELENGTH), **change}
    with pytest.raises(error, match=text):
        function(**args)


STACK = np.stack([REGION, REGION])
STARTS = np.array([START, START])
MANY_CASES = [
    (dict(stack=REGION), ValueError, "stack must be a 3-D array"),
    (dict(stack=STACK[:, :0]), ValueError, "stack must not have empty regions"),
    (dict(stack=STACK.astype(np.complex64)), TypeError, "stack must be real"),
    (dict(starts=STARTS[:1]), ValueError, "starts has 1 rows for 2 regions"),
    (dict(starts=np.ones((2, 5))), ValueError, "starts must hold 4"),
    (dict(starts=START), ValueError, "starts must be a 2-D array"),
    (dict(threads=-1), ValueError, "threads must be at least 1"),
]


@pytest.mark.parametrize("change,error,text", MANY_CASES)
def test_fit_many_arguments(change, error, text):
    args = {**dict(stack=STACK, starts=STARTS, pix=PIX, wavelength=WAVELENGTH), **change}
    with pytest.raises(error, match=text):
        zerpina.fit_many(**args)


ESTIMATE_CASES = [
    (dict(z_range=(0.0, 1e4)), ValueError, "z_range must be finite with 0 < min <= max"),
    (dict(z_range=(2e4, 1e4)), ValueError, "z_range must be finite with 0 < min <= max"),
    (dict(r_range=(1.0, np.inf)), ValueError, "r_range must be finite"),
    (dict(r_range=(1.0,)), ValueError, "r_range must be a pair"),
    (dict(r_range=(1.0, 2j)), TypeError, "r_range must be real"),
    (dict(center=(0.0, 0.0, 0.0)), ValueError, "center must have shape"),
    (dict(center=(0.0, 1j)), TypeError, "center must be real"),
    (dict(data=np.full((24, 24), np.nan)), ValueError, "not finite"),
    (dict(center=(np.nan, 0.0)), ValueError, "not finite"),
    (dict(data=REGION[0]), ValueError, "data must be a 2-D array"),
]


@pytest.mark.parametrize("change,error,text", ESTIMATE_CASES)
def test_estimate_arguments(change, error, text):
    args = dict(data=REGION, center=(0.0, 0.0), pix=PIX, wavelength=WAVELENGTH, **RANGES)
    args.update(change)
    with pytest.raises(error, match=text):
        zerpina.estimate(**args)


def test_estimate_many_arguments():
    with pytest.raises(ValueError, match=r"centers must have shape \(2, 2\)"):
        zerpina.estimate_many(STACK, [(0.0, 0.0)], PIX, WAVELENGTH, **RANGES)
    with pytest.raises(ValueError, match="stack must be a 3-D array"):
        zerpina.estimate_many(REGION, [(0.0, 0.0)], PIX, WAVELENGTH, **RANGES)


def test_layouts_and_dtypes_of_data_give_the_same_fit():
    truth = (4.0, -6.0, 20e3, 10.0)
    rng = np.random.default_rng(3)
    clean = zerpina.model(*truth, PIX, WAVELENGTH, (30, 40))
    data = np.round(1000 + 2e4 * clean + rng.normal(0, 5, clean.shape))
    start = [3.0, -5.0, 21e3, 11.0, 1.8e4, 1000.0]
    ref = zerpina.fit(np.ascontiguousarray(data), start, PIX, WAVELENGTH)
    assert ref.success
    big = np.zeros((90, 120))
    big[::3, ::3] = data
    layouts = {
        "fortran": np.asfortranarray(data),
        "strided": big[::3, ::3],
        "reversed twice": data[::-1][::-1],
        "int16": data.astype(np.int16),
        "float32": data.astype(np.float32),
        "nested lists": data.tolist(),
        "transposed view": np.ascontiguousarray(data.T).T,
    }
    for name, variant in layouts.items():
        before = np.array(variant, copy=True)
        res = zerpina.fit(variant, np.array(start, dtype=np.float32).astype(float), PIX, WAVELENGTH)
        np.testing.assert_array_equal(bits(res.params), bits(ref.params), err_msg=name)
        np.testing.assert_array_equal(np.asarray(variant), before, err_msg=name)
    stacked = np.stack([data, data])
    frames = {
        "C": stacked,
        "F": np.asfortranarray(stacked),
        "strided": np.stack([big, big])[:, ::3, ::3],
        "as the core reads it": np.ascontiguousarray(stacked.transpose(0, 2, 1)).transpose(0, 2, 1),
    }
    for name, variant in frames.items():
        table = zerpina.fit_many(variant, [start, start], PIX, WAVELENGTH)
        for k in range(2):
            np.testing.assert_array_equal(bits(table.loc[k, ["x", "y", "z", "r"]].to_numpy(float)),
                                          bits(ref.params[:4]), err_msg=name)
