// kelmora._convert: the command's converter (tools/kelmora: the granule copy, its
// verification and the rules of its files) for kelmora.batch, so that Python and the command
// run one converter with the same defaults and give the same output for the same input.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert.h"
#include "files.h"
#include "granule.h"

namespace py = pybind11;
using namespace kelmora_tool;

namespace {

// kelmora.Error (or its subclass kind) with the converter's reason.
[[noreturn]] void raiseError(const std::string &message) {
    // The class is looked up by name at each call, so this module keeps no reference to a Python
    // object that could outlive the interpreter.
    py::object cls = py::module_::import("kelmora._errors").attr("Error");
    // The error must be set before the throw below: error_already_set takes over whatever Python
    // error is pending when it is constructed.
    PyErr_SetObject(cls.ptr(), cls(message).ptr());
    throw py::error_already_set();
}

// Turns the Python format argument into the int32_t code that targetFormat() takes. None becomes
// -1, an integer passes through unchanged, and only names are checked here: "nc" gives FF_NCDF4,
// while "HDF4" raises ValueError because the comparison is case-sensitive.
int32_t formatCode(const py::object &format) {
    if (format.is_none()) return -1;
    if (py::isinstance<py::int_>(format)) return format.cast<int32_t>();
    const std::string f = format.cast<std::string>();
    if (f == "hdf4" || f == "hdf") return FF_HDF4;
    if (f == "netcdf4" || f == "netcdf" || f == "nc") return FF_NCDF4;
    throw py::value_error("unknown format '" + f + "' (use 'hdf4' or 'netcdf4')");
}

}  // namespace

PYBIND11_MODULE(_convert, m) {
    m.doc() = "The kelmora command's granule converter (use kelmora.batch).";

    m.def(
        "convert",
        [](const std::string &source, const std::string &target, const py::object &format,
           int32_t deflate, bool overwrite, bool skipExisting) {
            // Both ends are valid levels; deflate=10 raises ValueError before either path is used.
            if (deflate < 0 || deflate > 9) {
                throw py::value_error("deflate must be a level from 0 to 9, not " +
                                      std::to_string(deflate));
            }
            CopyOptions options;
            options.deflate = deflate;
            options.to = targetFormat(source, target, formatCode(format), true);
            // The single job goes through the same check as a whole batch in inputs_at_risk. It
            // has to come before convertFile(), since the refusal promises that nothing was
            // written.
            const std::string risk = inputsAtRisk({{source, target}});
            if (!risk.empty()) throw py::value_error("refused, nothing written: " + risk);
            try {
                return convertFile(source, target, options, overwrite, skipExisting);
            } catch (const OutputExists &e) {
                // An existing target becomes Python's built-in FileExistsError, so callers can
                // tell it from a conversion that failed, which arrives as kelmora.Error with the
                // source path in front.
                PyErr_SetString(PyExc_FileExistsError, e.what());
                throw py::error_already_set();
            } catch (const Failure &e) {
                raiseError(source + ": " + e.what());
            }
        },
        py::arg("source"), py::arg("target"), py::arg("format") = py::none(),
        py::arg("deflate") = 5, py::arg("overwrite") = false, py::arg("skip_existing") = false,
        "Converts granule source into target (see kelmora.batch.convert); True when target "
        "was written, False when skip_existing left a complete one.");

    m.def(
        "inputs_at_risk",
        [](const std::vector<std::pair<std::string, std::string>> &jobs) {
            const std::string reason = inputsAtRisk(jobs);
            // An empty reason means no risk and becomes None, not "". Both branches must have the
            // type optional<string> for the conditional to compile.
            return reason.empty() ? std::optional<std::string>() : std::optional(reason);
        },
        py::arg("jobs"),
        "Why a batch of (source, target) may not run because a target would replace a "
        "source, or None.");

    m.def(
        "remove_stale_temporaries",
        [](const std::string &dir) { return removeStaleTemporaries(dir); }, py::arg("dir"),
        "Removes the converter's temporaries in dir whose process on this machine is gone; "
        "returns how many.");

    m.def(
        "check_copy",
        [](const std::string &source, const std::string &copy) {
            CopyOptions options;
            // The expected format is taken from the copy itself; the other options keep the
            // defaults of CopyOptions.
            options.to = formatOf(copy);
            try {
                checkComplete(source, copy, options);
                return std::optional<std::string>();
            } catch (const Failure &e) {
                // A Failure is this function's answer, so its text is returned instead of raised.
                // Callers must test the result against None; no exception signals a mismatch.
                return std::optional<std::string>(e.what());
            }
        },
        py::arg("source"), py::arg("copy"),
        "None when copy holds what converting source into copy's format gives (as the "
        "converter verifies it), else the first difference.");

    m.def("cores", &coresByAffinity, "The cores this process may run on (its affinity).");
}
