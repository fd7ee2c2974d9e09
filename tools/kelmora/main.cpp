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
#include <set>
#include <thread>

#include "convert.h"
#include "files.h"
#include "granule.h"
#include "info.h"
#include "runner.h"

namespace fs = std::filesystem;
using namespace kelmora_tool;

namespace {

// Any format other than FF_HDF4 counts as netCDF-4 here.
const char *extensionOf(int32_t format) { return format == FF_HDF4 ? ".hdf" : ".nc"; }

// What the command line gives a writing subcommand; convert and pack each fill an instance of
// their own through addWriteOptions.
struct WriteOptions {
    std::vector<std::string> paths;
    std::string outputDir;
    std::string to;  // "", "netcdf" or "hdf4"
    int deflate = 5;
    // 0 stands for "not given" and becomes defaultJobs(); the validator keeps a user from entering
    // it.
    int jobs = 0;
    bool overwrite = false;
    bool skipExisting = false;
    bool quiet = false;
    bool noVerify = false;
};

// A count of 1 or more, said as people say it.
CLI::Validator atLeastOne() {
    return CLI::Validator(
        [](std::string &value) -> std::string {
            // CLI11 takes an empty string as acceptance and any other text as the error. stol
            // throws for "abc" or a number too large for long; both fall through to the message
            // below.
            try {
                size_t used = 0;
                const long n = std::stol(value, &used);
                // stol stops at the first character it cannot use, so "4x" would pass as 4 without
                // the comparison of used with the length.
                if (used == value.size() && n >= 1 && n <= 1000000) return "";
            } catch (const std::exception &) {
            }
            return "must be a whole number, 1 or more (not " + value + ")";
        },
        "1 or more");
}

// The options are bound to the fields of o by reference, so o must outlive the parse. verb only
// completes the help text of --jobs.
void addWriteOptions(CLI::App *cmd, WriteOptions &o, const std::string &verb) {
    cmd->add_option("--to", o.to,
                    "Output format (default: convert gives the other format, "
                    "pack the input's; with IN OUT the extension of OUT decides)")
        ->check(CLI::IsMember({"netcdf", "hdf4"}));
    // The default shown in the help is read from o.deflate when the option is added, so the field
    // must hold it by then.
    cmd->add_option("--deflate", o.deflate,
                    "Deflate level of the outputs, netCDF-4 and HDF4 alike (0: uncompressed)")
        ->check(CLI::Validator(
            [](std::string &value) -> std::string {
                // Exactly one digit: "10", "-1" and "05" are all refused.
                const bool digit = value.size() == 1 && value[0] >= '0' && value[0] <= '9';
                return digit ? "" : "must be a level from 0 to 9 (not " + value + ")";
            },
            "0 to 9"))
        ->capture_default_str();
    cmd->add_option("-d,--output-dir", o.outputDir,
                    "Write every input to DIR/<input's stem>.nc or .hdf (all arguments are then "
                    "inputs)");
    cmd->add_option("-j,--jobs", o.jobs,
                    "Granules " + verb + " at a time (default: the cores this process may use)")
        ->check(atLeastOne());
    cmd->add_flag("--overwrite", o.overwrite, "Replace existing outputs");
    cmd->add_flag("--skip-existing", o.skipExisting,
                  "Leave existing outputs that read back as complete copies of their inputs "
                  "(a batch run again after an interruption); others fail, unless "
                  "--overwrite");
    cmd->add_flag("--no-verify", o.noVerify,
                  "Do not read the outputs back to compare them with what was copied (for "
                  "those who check them otherwise); --skip-existing still reads existing "
                  "outputs back");
    cmd->add_flag("-q,--quiet", o.quiet, "No progress, no summary; only failures");
}

// Used both for the number of children and for the cores they share, so that the two agree.
int defaultJobs() { return coresByAffinity(); }

// The jobs of a writing subcommand into jobs; returns 0, or 2 on a usage error (told on
// standard error).
int writeJobs(const WriteOptions &o, bool convert, std::vector<Job> &jobs) {
    // -1 means that no format was asked for, which leaves the choice to targetFormat.
    const int32_t forced = o.to.empty() ? -1 : (o.to == "hdf4" ? FF_HDF4 : FF_NCDF4);
    if (o.outputDir.empty()) {
        if (o.paths.size() != 2) {
            std::fprintf(stderr, "kelmora: give IN OUT, or inputs with --output-dir DIR\n");
            return 2;
        }
        // Both names are passed on, as the extension of the output may decide the format. An empty
        // last field means that the job is not refused.
        Job j{o.paths[0], o.paths[1], targetFormat(o.paths[0], o.paths[1], forced, convert), ""};
        jobs.push_back(j);
        return 0;
    }
    std::error_code ec;
    // A directory that exists already is no error here; ec is set only when the path cannot be
    // made a directory.
    fs::create_directories(o.outputDir, ec);
    if (ec) {
        std::fprintf(stderr, "kelmora: cannot create %s: %s\n", o.outputDir.c_str(),
                     ec.message().c_str());
        return 2;
    }
    // Output path to the first input that claimed it.
    std::map<std::string, std::string> claimed;
    for (const std::string &input : o.paths) {
        Job j{input, "", targetFormat(input, "", forced, convert), ""};
        // j.to must be settled first, since it picks the extension. stem() drops the directory and
        // the last extension only: a/x.L2.hdf to netCDF-4 gives DIR/x.L2.nc.
        j.output = (fs::path(o.outputDir) / fs::path(input).stem()).string() + extensionOf(j.to);
        // emplace keeps the first claim. With a/x.hdf and b/x.hdf both going to DIR/x.nc, the
        // second is refused; it stays in the list, so the runner reports it as failed while the
        // others go on.
        const auto [it, fresh] = claimed.emplace(j.output, input);
        if (!fresh) j.refused = "output " + j.output + " is also the output of " + it->second;
        jobs.push_back(j);
    }
    return 0;
}

std::string version() {
    // The literals are joined by the compiler, so KELMORA_TOOL_VERSION must be defined as a string
    // literal.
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
    // Exactly one subcommand must be given, which is why a run that is not info or convert can be
    // taken for pack below.
    app.require_subcommand(1);

    // These variables, like the option structs below, are bound by reference and filled by
    // app.parse.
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
    info->add_option("-j,--jobs", infoJobs,
                     "Files read at a time (default: the cores this process may use)")
        ->check(atLeastOne());

    WriteOptions convertOptions;
    CLI::App *convert =
        app.add_subcommand("convert",
                           "Convert Level-2 granules between HDF4 and netCDF-4 with every product, "
                           "group and attribute, every stored value unchanged (verified bit for "
                           "bit)");
    convert
        ->add_option("FILE", convertOptions.paths, "IN OUT, or every input with --output-dir DIR")
        ->required();
    addWriteOptions(convert, convertOptions, "converted");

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
    addWriteOptions(pack, packOptions, "packed");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // --help and --version end here with 0; every usage error with 2.
        return app.exit(e) == 0 ? 0 : 2;
    }

    if (info->parsed()) {
        std::vector<Job> jobs;
        // The empty output makes the runner skip its checks of existing outputs and use no
        // temporary; the format -1 is not read by the work below.
        for (const std::string &f : infoFiles) jobs.push_back({f, "", -1, ""});
        RunOptions ro;
        ro.jobs = infoJobs > 0 ? infoJobs : defaultJobs();
        // Without progress the runner prints a summary only when a file failed.
        ro.progress = false;
        ro.verb = "described";
        nlohmann::ordered_json all = nlohmann::ordered_json::array();
        // The first function runs in a child, where changes to this process's variables would be
        // lost, so its result travels in payload. The second runs in the parent and is called in
        // input order, whichever child ends first.
        const int rc = runJobs(
            jobs, ro,
            [json](const Job &job, const std::string &, bool, std::string &payload) {
                // Must come before the file is opened, so that a library error becomes a failure
                // of this one file with a reason to report.
                returnErrors();
                payload = describeGranule(job.input, json);
                return true;
            },
            [&](const Job &job, const Outcome &o) {
                // In JSON a failed file keeps its place in the array as an object with "error"; in
                // text it leaves nothing on standard output, the runner having told the reason on
                // standard error.
                if (json) {
                    all.push_back(
                        o.ok ? nlohmann::ordered_json::parse(o.payload)
                             : nlohmann::ordered_json{{"file", job.input}, {"error", o.reason}});
                } else if (o.ok) {
                    std::fwrite(o.payload.data(), 1, o.payload.size(), stdout);
                    std::fflush(stdout);
                }
            });
        // The count of jobs matters as well as the count of results: two files of which one was
        // done before an interruption still print an array, of one element. Nothing is printed if
        // no outcome arrived.
        if (json && !all.empty()) {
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
        // Made absolute so that the path holds whatever the working directory is. The variable is
        // set before any child is forked, so each one inherits it.
        const fs::path absolute = fs::absolute(table, ec);
        setenv("KELMORA_PRODUCT_TABLE", absolute.c_str(), 1);
    }
    std::vector<Job> jobs;
    if (const int usage = writeJobs(o, converting, jobs); usage != 0) return usage;
    // Inputs are only read: a batch one of whose outputs would replace one of its inputs is
    // refused whole, before anything is written.
    {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const Job &j : jobs) pairs.emplace_back(j.input, j.output);
        const std::string risk = inputsAtRisk(pairs);
        if (!risk.empty()) {
            std::fprintf(stderr, "kelmora: refused, nothing written: %s\n", risk.c_str());
            return 2;
        }
    }
    // Temporaries of earlier runs whose process is gone (a SIGKILL, a crash of the machine).
    {
        std::set<std::string> dirs;
        // A set, so that a directory shared by many outputs is searched once. An output without a
        // directory part gives "", shown as "." in the message.
        for (const Job &j : jobs) dirs.insert(fs::path(j.output).parent_path().string());
        for (const std::string &dir : dirs) {
            const size_t removed = removeStaleTemporaries(dir);
            if (removed > 0 && !o.quiet) {
                std::fprintf(stderr, "kelmora: removed %zu stale temporar%s in %s\n", removed,
                             removed == 1 ? "y" : "ies", dir.empty() ? "." : dir.c_str());
            }
        }
    }
    RunOptions ro;
    ro.jobs = o.jobs > 0 ? o.jobs : defaultJobs();
    ro.quiet = o.quiet;
    ro.overwrite = o.overwrite;
    ro.skipExisting = o.skipExisting;
    ro.verb = converting ? "converted" : "packed";
    // Plain copies for the lambda to capture by value.
    const int deflate = o.deflate;
    const bool overwrite = o.overwrite;
    const bool verify = !o.noVerify;
    // The granules running at once share the cores: each child compresses its netCDF-4
    // output on its share of them.
    const size_t running = std::max<size_t>(1, std::min<size_t>(ro.jobs, jobs.size()));
    // With 16 cores, 3 running granules get 5 threads each; 32 running ones would get 0, raised to
    // 1. Two granules under --jobs 8 count as two running, so each gets 8.
    const int32_t threads = std::max<int32_t>(1, defaultJobs() / static_cast<int32_t>(running));
    return runJobs(
        jobs, ro,
        [converting, deflate, threads, overwrite, verify](
            const Job &job, const std::string &temporary, bool existing, std::string &) {
            returnErrors();
            // Takes effect in this child alone, as the runner forks one for each granule.
            kelmoraSetThreads(threads);
            CopyOptions c;
            c.to = job.to;
            c.deflate = deflate;
            c.pack = !converting;
            c.shownAs = job.output;
            c.verify = verify;
            if (existing) {
                // --skip-existing: an output that reads back as the complete copy stays.
                try {
                    checkComplete(job.input, job.output, c);
                    // false makes the runner count the granule as skipped: nothing is published
                    // and the output keeps its content.
                    return false;
                } catch (const Failure &e) {
                    // With --overwrite the failed check is dropped and the copy below is made;
                    // otherwise the text thrown here becomes the reason shown for the granule.
                    if (!overwrite) {
                        throw Failure("output " + job.output +
                                      " exists and is not a complete copy of the input (" +
                                      e.what() + "); use --overwrite to replace it");
                    }
                }
            }
            // Written under the temporary name; the runner gives it the output's name only after
            // this function has returned true and the child has ended with status 0. A throw
            // leaves the output as it was.
            copyGranule(job.input, temporary, c);
            return true;
        },
        [](const Job &, const Outcome &) {});
}
