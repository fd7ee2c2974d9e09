// kelmora: look into, convert and repack Level-2 granules, one or thousands.
#include <kelmora.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "convert.h"
#include "granule.h"
#include "info.h"
#include "runner.h"

namespace fs = std::filesystem;
using namespace kelmora_tool;

namespace {

// The format of a file by content, as openDS chooses it: HDF4 by its magic number, netCDF-4
// otherwise.
int32_t formatOf(const std::string &path) {
    unsigned char magic[4] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char *>(magic), sizeof magic);
    const unsigned char hdf4[4] = {0x0e, 0x03, 0x13, 0x01};
    // A file that cannot be opened or has fewer than four bytes leaves the stream failed and
    // counts as netCDF-4; no error is raised at this point.
    return in && std::equal(magic, magic + 4, hdf4) ? FF_HDF4 : FF_NCDF4;
}

// Extensions are matched as spelled here; -1 means the name does not decide and the caller has to
// choose another way.
int32_t formatOfName(const std::string &path) {
    const std::string ext = fs::path(path).extension().string();
    if (ext == ".nc" || ext == ".nc4" || ext == ".netcdf") return FF_NCDF4;
    if (ext == ".hdf" || ext == ".h4" || ext == ".hdf4" || ext == ".HDF") return FF_HDF4;
    return -1;
}

const char *extensionOf(int32_t format) { return format == FF_HDF4 ? ".hdf" : ".nc"; }

// Filled by the command line parser for convert and pack alike, with one instance for each
// subcommand. A jobs value of 0 stands for "not given" and is replaced by the number of cores.
struct WriteOptions {
    std::vector<std::string> paths;
    std::string outputDir;
    std::string to;  // "", "netcdf" or "hdf4"
    int deflate = 5;
    int jobs = 0;
    bool overwrite = false;
    bool quiet = false;
};

// The parser keeps references to the fields of o, so o must outlive the parsing; main holds both
// instances until it returns.
void addWriteOptions(CLI::App *cmd, WriteOptions &o) {
    cmd->add_option("--to", o.to,
                    "Output format (default: convert gives the other format, "
                    "pack the input's; with IN OUT the extension of OUT decides)")
        ->check(CLI::IsMember({"netcdf", "hdf4"}));
    cmd->add_option("--deflate", o.deflate, "Deflate level of netCDF-4 outputs")
        ->check(CLI::Range(0, 9))
        ->capture_default_str();
    cmd->add_option("-d,--output-dir", o.outputDir,
                    "Write every input to DIR/<input's stem>.nc or .hdf (all arguments are then "
                    "inputs)");
    cmd->add_option("-j,--jobs", o.jobs, "Granules converted at a time (default: the cores)")
        ->check(CLI::PositiveNumber);
    cmd->add_flag("--overwrite", o.overwrite, "Replace existing outputs");
    cmd->add_flag("-q,--quiet", o.quiet, "No progress, no summary; only failures");
}

int defaultJobs() {
    const unsigned n = std::thread::hardware_concurrency();
    // The standard library may report 0 when the number of cores is unknown; one job at a time is
    // then used.
    return n == 0 ? 1 : static_cast<int>(n);
}

// The jobs of a writing subcommand; exits with status 2 on a usage error.
std::vector<Job> writeJobs(const WriteOptions &o, bool convert) {
    std::vector<Job> jobs;
    const int32_t forced = o.to.empty() ? -1 : (o.to == "hdf4" ? FF_HDF4 : FF_NCDF4);
    // Decides by --to if given, else by the input's content: convert takes the opposite format,
    // pack keeps the same one.
    auto targetFormat = [&](const std::string &input) {
        if (forced != -1) return forced;
        const int32_t in = formatOf(input);
        return convert ? (in == FF_HDF4 ? FF_NCDF4 : FF_HDF4) : in;
    };
    if (o.outputDir.empty()) {
        if (o.paths.size() != 2) {
            std::fprintf(stderr, "kelmora: give IN OUT, or inputs with --output-dir DIR\n");
            std::exit(2);
        }
        Job j{o.paths[0], o.paths[1], forced, ""};
        // With IN OUT the order is --to, then the extension of OUT, then the input's content. So
        // pack with a.hdf b.nc writes netCDF-4, although pack by itself would keep HDF4.
        if (j.to == -1) j.to = formatOfName(j.output);
        if (j.to == -1) j.to = targetFormat(j.input);
        jobs.push_back(j);
        return jobs;
    }
    std::error_code ec;
    fs::create_directories(o.outputDir, ec);
    if (ec) {
        std::fprintf(stderr, "kelmora: cannot create %s: %s\n", o.outputDir.c_str(),
                     ec.message().c_str());
        std::exit(2);
    }
    // Maps each output path to the first input that claimed it. With a/x.hdf and b/x.hdf converted
    // into one directory, both lead to x.nc; the second job is marked refused and later reported
    // as a failure, while the first still runs.
    std::map<std::string, std::string> claimed;
    for (const std::string &input : o.paths) {
        Job j{input, "", targetFormat(input), ""};
        // Only the last extension is dropped: "scene.L2.hdf" has the stem "scene.L2" and becomes
        // "scene.L2.nc".
        j.output = (fs::path(o.outputDir) / fs::path(input).stem()).string() + extensionOf(j.to);
        const auto [it, fresh] = claimed.emplace(j.output, input);
        if (!fresh) j.refused = "output " + j.output + " is also the output of " + it->second;
        jobs.push_back(j);
    }
    return jobs;
}

std::string version() {
    std::string v = "kelmora " KELMORA_TOOL_VERSION;
#ifdef KELMORA_VERSION_STRING
    v += std::string(" (library ") + kelmoraVersion() + ")";
#endif
    return v;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Look into, convert and repack Level-2 granules (HDF4 SD and netCDF-4)",
                 "kelmora"};
    app.set_version_flag("--version", version());
    app.require_subcommand(1);

    std::vector<std::string> infoFiles;
    bool json = false;
    int infoJobs = 0;
    CLI::App *info = app.add_subcommand(
        "info",
        "Show the format, the products and every dataset with its type, dimensions and "
        "attributes");
    info->add_option("FILE", infoFiles, "Granules to describe")->required();
    info->add_flag("--json", json,
                   "Machine-readable output (one object, an array for several files)");
    info->add_option("-j,--jobs", infoJobs, "Files read at a time (default: the cores)")
        ->check(CLI::PositiveNumber);

    WriteOptions convertOptions;
    CLI::App *convert =
        app.add_subcommand("convert",
                           "Convert Level-2 granules between HDF4 and netCDF-4 with every product, "
                           "dataset and attribute, stored values unchanged");
    convert
        ->add_option("FILE", convertOptions.paths, "IN OUT, or every input with --output-dir DIR")
        ->required();
    addWriteOptions(convert, convertOptions);

    WriteOptions packOptions;
    std::string table;
    CLI::App *pack = app.add_subcommand(
        "pack",
        "Copy Level-2 granules with their float products packed as the product table "
        "prescribes");
    pack->add_option("FILE", packOptions.paths, "IN OUT, or every input with --output-dir DIR")
        ->required();
    pack->add_option("--products", table, "The product table (XML)")
        ->required()
        ->check(CLI::ExistingFile);
    addWriteOptions(pack, packOptions);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // --help and --version end here with 0; every usage error with 2.
        return app.exit(e) == 0 ? 0 : 2;
    }

    if (info->parsed()) {
        std::vector<Job> jobs;
        for (const std::string &f : infoFiles) jobs.push_back({f, "", -1, ""});
        RunOptions ro;
        ro.jobs = infoJobs > 0 ? infoJobs : defaultJobs();
        // Descriptions go to standard output, so no progress is shown; failures are still reported
        // on standard error.
        ro.progress = false;
        ro.verb = "described";
        nlohmann::ordered_json all = nlohmann::ordered_json::array();
        const int rc = runJobs(
            jobs, ro,
            [json](const Job &job, const std::string &, std::string &payload) {
                returnErrors();
                payload = describeGranule(job.input, json);
            },
            [&](const Job &job, const Outcome &o) {
                if (json) {
                    // A failed file keeps its place in the JSON as an object with its name and the
                    // reason.
                    all.push_back(
                        o.ok ? nlohmann::ordered_json::parse(o.payload)
                             : nlohmann::ordered_json{{"file", job.input}, {"error", o.reason}});
                } else if (o.ok) {
                    std::fwrite(o.payload.data(), 1, o.payload.size(), stdout);
                    std::fflush(stdout);
                }
            });
        if (json && !all.empty()) {
            // The number of files asked for decides the shape, not the number of results: one file
            // gives a bare object, while several give an array even if an interrupt left a single
            // entry.
            std::cout << (all.size() == 1 && !infoFiles.empty() && jobs.size() == 1 ? all[0] : all)
                             .dump(2)
                      << "\n";
        }
        return rc;
    }

    const bool converting = convert->parsed();
    WriteOptions &o = converting ? convertOptions : packOptions;
    if (!converting) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(table, ec);
        // The table's path reaches the children through the environment they inherit, so it has to
        // be set before runJobs forks. It is made absolute so that it does not depend on the
        // working directory.
        setenv("KELMORA_PRODUCT_TABLE", absolute.c_str(), 1);
    }
    const std::vector<Job> jobs = writeJobs(o, converting);
    RunOptions ro;
    ro.jobs = o.jobs > 0 ? o.jobs : defaultJobs();
    ro.quiet = o.quiet;
    ro.overwrite = o.overwrite;
    ro.verb = converting ? "converted" : "packed";
    const int deflate = o.deflate;
    // The granules running at once share the cores: each child compresses its netCDF-4
    // output on its share of them.
    const size_t running = std::max<size_t>(1, std::min<size_t>(ro.jobs, jobs.size()));
    // With 16 cores and 3 granules, 3 children get 5 threads each. With more children than cores
    // the quotient is 0 and is raised to 1.
    const int32_t threads = std::max<int32_t>(1, defaultJobs() / static_cast<int32_t>(running));
    return runJobs(
        jobs, ro,
        [converting, deflate, threads](const Job &job, const std::string &temporary,
                                       std::string &) {
            returnErrors();
            kelmoraSetThreads(threads);
            CopyOptions c;
            c.to = job.to;
            c.deflate = deflate;
            c.pack = !converting;
            // The copy goes to the temporary name; the parent gives it the final name after this
            // child has ended successfully.
            copyGranule(job.input, temporary, c);
        },
        [](const Job &, const Outcome &) {});
}
