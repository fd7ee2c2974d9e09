// The HDF4 helper stand-in, read back through the HDF4 SD interface.
#include <gtest/gtest.h>
#include <mfhdf.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "hdf4_helper.h"

namespace {

using kmtest::TempDir;

// Checks the HDF4 helper functions against the HDF4 SD interface, each test working in a new file
// inside its own temporary directory. Data and attributes are written with one side and mostly
// read back with the other, so an error shared by a helper's reader and writer has less room to
// hide. All calls go through the one handle fid, which stays open from SetUp to TearDown, so the
// checks see the file before it is closed. Dataset handles are separate and are released with
// SDendaccess.
class Hdf4Helper : public ::testing::Test {
  protected:
    // The fatal assertion keeps the test body from running when the file could not be created.
    void SetUp() override {
        fid = SDstart(dir.file("h.hdf").c_str(), DFACC_CREATE);
        ASSERT_NE(fid, FAIL);
    }
    void TearDown() override { SDend(fid); }

    // Opens a new dataset handle on each call; the caller must end it with SDendaccess.
    int32 sdsOf(const char *name) { return SDselect(fid, SDnametoindex(fid, name)); }

    // Meant for character attributes only: the string gets count bytes, which is the full size
    // only when an element is one byte. A missing attribute gives "<absent>", so it can't be
    // mistaken for an empty text.
    std::string text(int32 object, const char *name) {
        const int32 index = SDfindattr(object, name);
        if (index == FAIL) {
            return "<absent>";
        }
        char aname[H4_MAX_NC_NAME + 1];
        int32 type = 0, count = 0;
        SDattrinfo(object, index, aname, &type, &count);
        std::string s(static_cast<size_t>(count), '\0');
        SDreadattr(object, index, s.data());
        return s;
    }

    // TearDown runs before the members are destroyed, so the file is closed while dir still
    // exists.
    TempDir dir;
    int32 fid = FAIL;
};

// The six trailing numbers are three starts followed by three edge lengths; places beyond the rank
// are 0. Each slab holds six values and ends at the dataset's far corner: in r2, start (1,1) with
// edges (2,3) covers rows 1 to 2 and columns 1 to 3 of a 3 by 4 grid.
TEST_F(Hdf4Helper, SlabsRoundTripAtEveryRankAndUnknownNamesFail) {
    int32 d1[1] = {6}, d2[2] = {3, 4}, d3[3] = {2, 3, 4};
    SDendaccess(SDcreate(fid, "r1", DFNT_INT16, 1, d1));
    SDendaccess(SDcreate(fid, "r2", DFNT_INT16, 2, d2));
    SDendaccess(SDcreate(fid, "r3", DFNT_INT16, 3, d3));
    const std::vector<int16> values = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(sd_writedata(fid, "r1", values.data(), 0, 0, 0, 6, 0, 0), 0);
    EXPECT_EQ(sd_writedata(fid, "r2", values.data(), 1, 1, 0, 2, 3, 0), 0);
    EXPECT_EQ(sd_writedata(fid, "r3", values.data(), 1, 0, 2, 1, 3, 2), 0);

    std::vector<int16> back(6, 0);
    EXPECT_EQ(sd_readdata(fid, "r1", back.data(), 0, 0, 0, 6, 0, 0), 0);
    EXPECT_EQ(back, values);
    // Cleared before every read, so values left by the previous rank cannot satisfy the
    // comparison.
    back.assign(6, 0);
    EXPECT_EQ(sd_readdata(fid, "r2", back.data(), 1, 1, 0, 2, 3, 0), 0);
    EXPECT_EQ(back, values);
    back.assign(6, 0);
    EXPECT_EQ(sd_readdata(fid, "r3", back.data(), 1, 0, 2, 1, 3, 2), 0);
    EXPECT_EQ(back, values);

    EXPECT_EQ(sd_readdata(fid, "nope", back.data(), 0, 0, 0, 1, 0, 0), FAIL);
    EXPECT_EQ(sd_writedata(fid, "nope", back.data(), 0, 0, 0, 1, 0, 0), FAIL);
    EXPECT_EQ(sd_readdata(fid, "r1", back.data(), 5, 0, 0, 6, 0, 0), FAIL);  // outside
}

TEST_F(Hdf4Helper, AttributesOfFileAndDatasetAndShapeQueries) {
    int32 dims[2] = {5, 7};
    const int32 sds = SDcreate(fid, "v", DFNT_UINT16, 2, dims);
    const float f = 2.5f;
    // The same function serves both levels: the file handle gives a global attribute, a dataset
    // handle a local one.
    EXPECT_EQ(sd_setattr(fid, "global", DFNT_FLOAT32, 1, &f), 0);
    EXPECT_EQ(sd_setattr(sds, "local", DFNT_CHAR8, 3, "abc"), 0);
    SDendaccess(sds);

    float gf = 0;
    // An empty dataset name makes the lookup go to the file's own attributes.
    EXPECT_EQ(getHDFattr(fid, "global", "", &gf), 0);
    EXPECT_EQ(gf, 2.5f);
    // The attribute is stored as three characters without a terminator; the zeroed fourth byte
    // ends the string.
    char local[4] = {};
    EXPECT_EQ(getHDFattr(fid, "local", "v", local), 0);  // by dataset name
    EXPECT_STREQ(local, "abc");
    EXPECT_EQ(getHDFattr(fid, "missing", "", &gf), FAIL);
    EXPECT_EQ(getHDFattr(fid, "local", "nope", local), FAIL);

    // The -9 entries show how far getDims writes: for a dataset of rank 2 the third must stay as
    // it was.
    int32 got[3] = {-9, -9, -9}, type = 0;
    EXPECT_EQ(getDims(fid, "v", got), 0);
    EXPECT_EQ(got[0], 5);
    EXPECT_EQ(got[1], 7);
    EXPECT_EQ(got[2], -9);
    EXPECT_EQ(get_type(fid, "v", &type), 0);
    EXPECT_EQ(type, DFNT_UINT16);
    EXPECT_EQ(getDims(fid, "nope", got), FAIL);
    EXPECT_EQ(get_type(fid, "nope", &type), FAIL);
}

TEST_F(Hdf4Helper, CreateSdsWritesShapeNamesAndAttributes) {
    // With rank 2, the third length 99 and its name "unused" must have no effect.
    ASSERT_EQ(CreateSDS(fid, "sst", "Sea Surface Temperature", "sea_surface_temperature",
                        "degree_Celsius", DFNT_INT16, 2, 10, 20, 99, "number of lines",
                        "pixels per line", "unused", -2.0, 45.0, 0.005f, 0.0f),
              0);
    const int32 sds = sdsOf("sst");
    ASSERT_NE(sds, FAIL);
    char name[H4_MAX_NC_NAME + 1];
    int32 rank = 0, dims[H4_MAX_VAR_DIMS], type = 0, nattrs = 0;
    ASSERT_EQ(SDgetinfo(sds, name, &rank, dims, &type, &nattrs), SUCCEED);
    EXPECT_EQ(rank, 2);
    EXPECT_EQ(dims[0], 10);
    EXPECT_EQ(dims[1], 20);
    EXPECT_EQ(type, DFNT_INT16);
    for (int i = 0; i < 2; ++i) {
        char dname[H4_MAX_NC_NAME + 1];
        int32 size = 0, dtype = 0, dattrs = 0;
        SDdiminfo(SDgetdimid(sds, i), dname, &size, &dtype, &dattrs);
        EXPECT_STREQ(dname, i == 0 ? "number of lines" : "pixels per line");
    }
    EXPECT_EQ(text(sds, "long_name"), "Sea Surface Temperature");
    EXPECT_EQ(text(sds, "standard_name"), "sea_surface_temperature");
    EXPECT_EQ(text(sds, "units"), "degree_Celsius");
    // The range is passed in physical units but stored as packed codes of the dataset's type,
    // hence int16 here: 45 / 0.005 gives 9000.
    int16 lo = 0, hi = 0;
    SDreadattr(sds, SDfindattr(sds, "valid_min"), &lo);
    SDreadattr(sds, SDfindattr(sds, "valid_max"), &hi);
    EXPECT_EQ(lo, -400);  // -2 / 0.005
    EXPECT_EQ(hi, 9000);
    // The starting values differ from the expected ones, so a failed read cannot pass, even for
    // the offset of 0.
    float scale = 0, offset = 1;
    SDreadattr(sds, SDfindattr(sds, "scale_factor"), &scale);
    SDreadattr(sds, SDfindattr(sds, "add_offset"), &offset);
    EXPECT_EQ(scale, 0.005f);
    EXPECT_EQ(offset, 0.0f);
    SDendaccess(sds);
}

TEST_F(Hdf4Helper, CreateSdsLeavesOutEmptyTextsTheNoRangePairAndUnitPacking) {
    // The two bounds are the lowest and highest float, which stand for "no range". Scale 1 with
    // offset 0 is the packing that changes nothing, and a null text is accepted like an empty one.
    ASSERT_EQ(CreateSDS(fid, "f", "", nullptr, "", DFNT_FLOAT32, 1, 4, 0, 0, "x", "", "",
                        -3.4028234663852886e38, 3.4028234663852886e38, 1.0f, 0.0f),
              0);
    // Here the packing is not the unit one, yet a floating-point dataset still gets no
    // scale_factor and keeps its bounds; dividing by the scale of 2 would have stored -0.75 and
    // 1.25.
    ASSERT_EQ(CreateSDS(fid, "g", "G", "", "K", DFNT_FLOAT32, 1, 4, 0, 0, "x", "", "", -1.5, 2.5,
                        2.0f, 1.0f),
              0);
    const int32 f = sdsOf("f");
    EXPECT_EQ(SDfindattr(f, "long_name"), FAIL);
    EXPECT_EQ(SDfindattr(f, "units"), FAIL);
    EXPECT_EQ(SDfindattr(f, "valid_min"), FAIL);
    EXPECT_EQ(SDfindattr(f, "scale_factor"), FAIL);
    SDendaccess(f);
    const int32 g = sdsOf("g");
    float lo = 0, hi = 0;
    SDreadattr(g, SDfindattr(g, "valid_min"), &lo);
    SDreadattr(g, SDfindattr(g, "valid_max"), &hi);
    EXPECT_EQ(lo, -1.5f);  // floating-point bounds are not scaled
    EXPECT_EQ(hi, 2.5f);
    EXPECT_EQ(SDfindattr(g, "scale_factor"), FAIL);
    SDendaccess(g);
}

// The fill value of every type is the suite's missing-value marker (what the packers write for
// a missing value), as "_FillValue" and as "missing_value" of the dataset's own type; flag
// datasets take none, by the same name rule as the netCDF side.
TEST_F(Hdf4Helper, CreateSdsGivesProductsTheMissingValueMarkerAsFillValue) {
    // The last five names probe the flag rule: "my_l2_flags_2" shows that l2_flags counts inside a
    // longer name, while "Flag_x" and "L2_FLAGS" show that case matters, so both get a marker.
    const struct {
        const char *name;
        int32 type;
        double marker;  // NaN: no fill value
    } cases[] = {
        {"i8", DFNT_INT8, -128},
        {"u8", DFNT_UINT8, 255},
        {"i16", DFNT_INT16, -32767},
        {"u16", DFNT_UINT16, 65535},
        {"i32", DFNT_INT32, -32767},
        {"u32", DFNT_UINT32, 65535},
        {"f32", DFNT_FLOAT32, -32767},
        {"f64", DFNT_FLOAT64, -32767},
        {"l2_flags", DFNT_INT32, NAN},
        {"flag_cloud", DFNT_UINT8, NAN},
        {"my_l2_flags_2", DFNT_INT16, NAN},
        {"Flag_x", DFNT_INT16, -32767},
        {"L2_FLAGS", DFNT_INT32, -32767},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(
            CreateSDS(fid, c.name, "L", "", "", c.type, 1, 4, 0, 0, "x", "", "", 0, 1, 0.5f, 0.0f),
            0);
        const int32 sds = sdsOf(c.name);
        // Eight bytes hold one value of the widest type tested, float64.
        unsigned char fill[8] = {}, missing[8] = {};
        const bool hasFill = SDgetfillvalue(sds, fill) != FAIL;
        const int32 index = SDfindattr(sds, "missing_value");
        // NaN equals nothing, itself included, so the cases without a marker are recognised by
        // isnan and not by comparison.
        EXPECT_EQ(hasFill, !std::isnan(c.marker));
        EXPECT_EQ(index != FAIL, !std::isnan(c.marker));
        // When either value is absent, the checks above have already judged it, and there is
        // nothing to decode.
        if (hasFill && index != FAIL) {
            char aname[H4_MAX_NC_NAME + 1];
            int32 type = 0, count = 0;
            SDattrinfo(sds, index, aname, &type, &count);
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(count, 1);
            SDreadattr(sds, index, missing);
            // Decodes by the dataset's type, using memcpy because a byte array need not be aligned
            // for wider types. A double represents every integer type here exactly, so one
            // comparison with the marker serves all cases.
            const auto value = [&](const unsigned char *bytes) -> double {
                switch (c.type) {
                    case DFNT_INT8:
                        // The cast restores the sign: byte 0x80 must read as -128, not 128.
                        return static_cast<int8>(bytes[0]);
                    case DFNT_UINT8:
                        return bytes[0];
                    case DFNT_INT16: {
                        int16 v;
                        std::memcpy(&v, bytes, 2);
                        return v;
                    }
                    case DFNT_UINT16: {
                        uint16 v;
                        std::memcpy(&v, bytes, 2);
                        return v;
                    }
                    case DFNT_INT32: {
                        int32 v;
                        std::memcpy(&v, bytes, 4);
                        return v;
                    }
                    case DFNT_UINT32: {
                        uint32 v;
                        std::memcpy(&v, bytes, 4);
                        return v;
                    }
                    case DFNT_FLOAT32: {
                        float32 v;
                        std::memcpy(&v, bytes, 4);
                        return v;
                    }
                    default: {
                        float64 v;
                        std::memcpy(&v, bytes, 8);
                        return v;
                    }
                }
            };
            EXPECT_EQ(value(fill), c.marker);
            EXPECT_EQ(value(missing), c.marker);
        }
        SDendaccess(sds);
    }
    // Unwritten pixels read back as the marker: the fill value is the dataset's own.
    const int32 sds = sdsOf("i16");
    const int16 one = 5;
    // Writes element 1 alone, leaving 0, 2 and 3 to the fill value. The dataset is the one the
    // loop created under this name.
    int32 start[1] = {1}, edge[1] = {1};
    SDwritedata(sds, start, nullptr, edge, const_cast<int16 *>(&one));
    SDendaccess(sds);
    // Starts as zeros, so a -32767 found afterwards must have come from the read.
    int16 back[4] = {};
    EXPECT_EQ(sd_readdata(fid, "i16", back, 0, 0, 0, 4, 0, 0), 0);
    EXPECT_EQ(back[0], -32767);
    EXPECT_EQ(back[1], 5);
    EXPECT_EQ(back[3], -32767);
}

// Three separate causes: a number type HDF4 does not know, a rank of 4 when the call has room for
// only three lengths, and an invalid file handle.
TEST_F(Hdf4Helper, CreateSdsFailuresGiveMinusOne) {
    EXPECT_EQ(CreateSDS(fid, "bad", "", "", "", 9999, 1, 4, 0, 0, "x", "", "", 0, 1, 1, 0), FAIL);
    EXPECT_EQ(CreateSDS(fid, "r4", "", "", "", DFNT_INT16, 4, 4, 4, 4, "", "", "", 0, 1, 1, 0),
              FAIL);
    EXPECT_EQ(CreateSDS(FAIL, "x", "", "", "", DFNT_INT16, 1, 4, 0, 0, "", "", "", 0, 1, 1, 0),
              FAIL);
}

}  // namespace
