// Writes the fuzz targets' seed corpora from the tests' fixtures:
//   kelmora_fuzz_seeds DIR   ->  DIR/product_table/*, DIR/pack_kernels/*, DIR/structures/*,
//                                DIR/mutated_files/*
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "structures.h"
#include "table_fixtures.h"

namespace {

void put(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

template <class T>
void append(std::string &s, T v) {
    s.append(reinterpret_cast<const char *>(&v), sizeof v);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    mkdir(dir.c_str(), 0777);
    mkdir((dir + "/product_table").c_str(), 0777);
    mkdir((dir + "/pack_kernels").c_str(), 0777);

    for (const auto &[name, text] : kmtest::tableFixtures()) {
        put(dir + "/product_table/" + name + ".xml", text);
    }
    std::ifstream bundled(KELMORA_SOURCE_TABLE, std::ios::binary);
    std::stringstream all;
    all << bundled.rdbuf();
    put(dir + "/product_table/bundled.xml", all.str());

    // Each kernel kind with the delicate values as data, with delicate and with plain
    // parameters (selector 255: the raw value that follows).
    const std::vector<float> values = kmtest::delicateFloats();
    for (uint8_t kind = 0; kind < 9; ++kind) {
        for (int variant = 0; variant < 3; ++variant) {
            std::string s;
            append<uint8_t>(s, kind);
            const bool unpack = kind >= 4;
            for (int param = 0; param < 2; ++param) {
                const uint8_t selector =
                    variant == 0 ? 255 : static_cast<uint8_t>(variant * 3 + param);
                append<uint8_t>(s, selector);
                const double plain = param == 0 ? 0.005 : -2.0;
                if (unpack) {
                    append<double>(s, plain);
                } else {
                    append<float>(s, static_cast<float>(plain));
                }
            }
            for (int rep = 0; rep < 2; ++rep) {
                for (const float v : values) {
                    if (kind == 8 || kind < 4) {
                        append<float>(s, v);
                    } else {
                        // The values as codes, saturated to 16 bits.
                        const float c =
                            std::isnan(v) ? 0.0f : std::fmax(std::fmin(v, 32767.0f), -32768.0f);
                        append<int16_t>(s, static_cast<int16_t>(c));
                    }
                }
            }
            put(dir + "/pack_kernels/kind" + std::to_string(kind) + "_" + std::to_string(variant),
                s);
        }
    }
    // Choice streams for the structure-aware target: deterministic noise, which its decoder
    // turns into files and calls of every kind.
    mkdir((dir + "/structures").c_str(), 0777);
    uint32_t x = 2463534242u;
    for (int seed = 0; seed < 16; ++seed) {
        std::string s;
        for (int i = 0; i < 64 + 48 * seed; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            s.push_back(static_cast<char>(x & 0xff));
        }
        put(dir + "/structures/noise" + std::to_string(seed), s);
    }

    // Files of both formats for the mutated-file target, as the tests make them: every rank
    // from 1 to 5, an unlimited dimension, fill values, and the markers.
    mkdir((dir + "/mutated_files").c_str(), 0777);
    std::vector<fz::Var> vars;
    for (int rank = 1; rank <= 5; ++rank) {
        fz::Var v;
        v.name = "v" + std::to_string(rank);
        v.rank = rank;
        for (int i = 0; i < rank; ++i) {
            v.dims[i] = i == 0 && rank == 2 ? 0 : 2 + i;
        }
        v.typeChoice = rank;
        v.fill = rank % 2 == 1;
        v.fillValue = -32767;
        vars.push_back(v);
    }
    std::vector<fz::Made> made;
    const std::string nc = dir + "/mutated_files/granule.nc";
    fz::ncClose(fz::ncBuild(nc, vars, made));
    const std::string h4 = dir + "/mutated_files/granule.hdf";
    fz::h4Close(fz::h4Build(h4, vars, made));
    return 0;
}
