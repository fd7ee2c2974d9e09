// Fixtures shared by the tests and the fuzz targets' seed corpora: product tables that
// exercise the table's form, and the floating-point values on which packing is delicate.
#pragma once

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kmtest {

// A product table holding the given product elements.
inline std::string productTable(const std::string &products) {
    return "<?xml version=\"1.0\"?>\n<productTable>\n" + products + "</productTable>\n";
}

// A table whose fields are split by comments and CDATA sections, with denormal numbers.
inline std::string splitFieldsTable() {
    return productTable(R"(<product name="split">
  <dataType>sh<!-- a comment -->ort</dataType>
  <fillValue>12<!-- c -->34</fillValue>
  <scaleFactor>0.<![CDATA[005]]></scaleFactor>
  <longName>Sea <!-- x --><![CDATA[Surface <b>]]> Temperature</longName>
  <units> <!-- only blanks --> </units>
  <validMin>1e-310</validMin> <validMax>4.9e-324</validMax>
  <addOffset>-2.2250738585072014e-308</addOffset>
</product>
<product name="nul &#x31;&#0010;"><dataType>short</dataType><comment>&amp;#0;</comment></product>
)");
}

// Named tables of every storage type, rank, key and optional field.
inline std::vector<std::pair<std::string, std::string>> tableFixtures() {
    return {
        {"split", splitFieldsTable()},
        {"full", productTable(R"(<product name="full" id="17">
  <dataType>ushort</dataType> <rank>3</rank> <longName>Full &amp; long</longName>
  <standardName>sn</standardName> <units>K</units> <flagValues>1,2</flagValues>
  <flagMeanings>A B</flagMeanings> <reference>ref</reference> <comment>c</comment>
  <fillValue>-1.5</fillValue> <validMin>-2</validMin> <validMax>1e3</validMax>
  <scaleFactor>0.25</scaleFactor> <addOffset> -4 </addOffset>
</product>
<product name="bare"><dataType>float</dataType></product>
)")},
        {"keyed",
         productTable(R"(<product name="k" key="3"><dataType>byte</dataType><rank>1</rank></product>
<product name="k"><dataType>ubyte</dataType><rank>0</rank><scaleFactor>0.5</scaleFactor></product>
<product name="i"><dataType>int</dataType><fillValue>-32767</fillValue></product>
<product name="u"><dataType>uint</dataType><validMin>0</validMin><validMax>10</validMax></product>
<product name="d"><dataType>double</dataType><rank>3</rank></product>
<product name="s"><dataType>short</dataType><scaleFactor>0.005</scaleFactor><addOffset>-10</addOffset>
  <validMin>-10</validMin><validMax>150</validMax></product>
)")},
    };
}

// Values at which packing is delicate: missing-value marker, signed zeros, infinities, NaN,
// denormals, the ends of single precision and halves.
inline std::vector<float> delicateFloats() {
    const float inf = std::numeric_limits<float>::infinity();
    return {-32767.0f, 0.0f,     -0.0f,     inf,      -inf,        std::nanf(""),
            FLT_MIN,   -FLT_MIN, 1e-45f,    -1e-45f,  FLT_MAX,     -FLT_MAX,
            0.5f,      -0.5f,    1.5f,      2.5f,     127.5f,      -127.5f,
            254.5f,    32766.5f, -32766.5f, 65534.5f, 0.49999997f, -0.49999997f};
}

}  // namespace kmtest
