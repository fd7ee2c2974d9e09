// kelmora.pack and kelmora.unpack from Python, on 32 Mi values, against the numpy expressions
// that give the same codes and values and against a numpy copy of the same float32 array (the
// memory-speed limit).  The interpreter is embedded; every call is a Python call, timed whole.
// Compare the time per iteration with BM_numpy_copy: the goals are within 1.5 times of the
// copy and at least 8 times faster than the numpy expression.
#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace py = pybind11;

namespace {

// The Python side: the arrays, the product and the expressions, set up once.
const char *const kSetUp = R"(
import sys
sys.path[:0] = [python_dir, reference_dir]
import numpy as np
import kelmora
from numpy_reference import numpy_pack

n = 32 * 1024 * 1024
rng = np.random.default_rng(12345)
values = rng.uniform(-2.0, 35.0, n).astype(np.float32)
values[rng.integers(0, n, n // 100)] = -32767.0
product = kelmora.Product("surface_temperature", "short", scale_factor=0.005, add_offset=10.0)
codes = kelmora.pack(values, product)
scale, offset = np.float64(product.scale_factor), np.float64(product.add_offset)
strided = np.repeat(values[: n // 2], 2)[::2]   # every other value of a twice-as-long array

def pack():
    return kelmora.pack(values, product)

def unpack():
    return kelmora.unpack(codes, product)

def pack_strided():
    return kelmora.pack(strided, product)

def numpy_pack_expr():
    return numpy_pack(values, "short", product.scale_factor, product.add_offset)

def numpy_unpack_expr():
    values = (codes * scale + offset).astype(np.float32)
    values[codes == -32767] = np.nan  # the product's fill value: missing
    return values

def numpy_copy():
    return values.copy()

assert np.array_equal(pack(), numpy_pack_expr())
assert np.array_equal(unpack(), numpy_unpack_expr(), equal_nan=True)
)";

// Never destroyed: the interpreter is gone by the time static objects are.
py::dict &scope() {
    static auto *d = new py::dict();
    return *d;
}

double minimum(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

void run(benchmark::State &state, const char *function) {
    py::object f = scope()[function];
    for (auto _ : state) {
        py::object result = f();
        benchmark::DoNotOptimize(result.ptr());
    }
    state.SetItemsProcessed(state.iterations() * 32 * 1024 * 1024);
}

void setUp(benchmark::internal::Benchmark *b) {
    b->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(7)
        ->ReportAggregatesOnly(true)
        ->ComputeStatistics("min", minimum);
}

BENCHMARK_CAPTURE(run, numpy_copy, "numpy_copy")->Apply(setUp);
BENCHMARK_CAPTURE(run, kelmora_pack, "pack")->Apply(setUp);
BENCHMARK_CAPTURE(run, kelmora_pack_strided, "pack_strided")->Apply(setUp);
BENCHMARK_CAPTURE(run, numpy_pack_expression, "numpy_pack_expr")->Apply(setUp);
BENCHMARK_CAPTURE(run, kelmora_unpack, "unpack")->Apply(setUp);
BENCHMARK_CAPTURE(run, numpy_unpack_expression, "numpy_unpack_expr")->Apply(setUp);

}  // namespace

int main(int argc, char **argv) {
    setenv("KELMORA_PRODUCT_TABLE", KELMORA_SOURCE_TABLE, 0);
    py::scoped_interpreter interpreter;
    scope()["__builtins__"] = py::module_::import("builtins");
    scope()["python_dir"] = KELMORA_PYTHON_BUILD_DIR;
    scope()["reference_dir"] = KELMORA_PYTHON_TESTS_DIR;
    py::exec(kSetUp, scope());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    scope().clear();
    return 0;
}
