// The two image forms, byte for byte, on a frame small enough to write out.
#include "image_encoding.h"

#include <gtest/gtest.h>

namespace corvane::alpaca {
namespace {

// A 4 x 3 readout; the client's subframe is its 3 x 2 lower right part.
//   row 0:  1  2  3  4
//   row 1:  5  6  7  8
//   row 2:  9 10 11 12
const std::vector<uint16_t> readout = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16383};

TEST(ImageEncodingTest, TheSubframeIsCutOutColumnAfterColumn) {
    const ClientImage image = ColumnsOf(readout, 4, 1, 1, 3, 2);
    EXPECT_EQ(image.width, 3);
    EXPECT_EQ(image.height, 2);
    EXPECT_EQ(image.columns, (std::vector<uint16_t>{6, 10, 7, 11, 8, 16383}));
}

TEST(ImageEncodingTest, JsonNestsColumnsOutermost) {
    const ClientImage image = ColumnsOf(readout, 4, 1, 1, 3, 2);
    EXPECT_EQ(ImageArrayJson(image, 7, 4294967295u),
              R"({"Type":2,"Rank":2,"Value":[[6,10],[7,11],[8,16383]],"ClientTransactionID":7,)"
              R"("ServerTransactionID":4294967295,"ErrorNumber":0,"ErrorMessage":""})");
}

TEST(ImageEncodingTest, ImageBytesHaveTheHeaderThenLittleEndianUInt16ColumnAfterColumn) {
    const ClientImage image = ColumnsOf(readout, 4, 1, 1, 3, 2);
    const std::string bytes = ImageBytes(image, 0x01020304, 0xA0B0C0D0);
    const unsigned char expected[] = {
        1,    0,    0,    0,    // metadata version
        0,    0,    0,    0,    // error number
        0x04, 0x03, 0x02, 0x01, // client transaction
        0xD0, 0xC0, 0xB0, 0xA0, // server transaction
        44,   0,    0,    0,    // data start
        2,    0,    0,    0,    // image element type: Int32
        8,    0,    0,    0,    // transmission element type: UInt16
        2,    0,    0,    0,    // rank
        3,    0,    0,    0,    // NumX
        2,    0,    0,    0,    // NumY
        0,    0,    0,    0,    // third dimension
        6,    0,    10,   0,    7, 0, 11, 0, 8, 0, 0xFF, 0x3F,
    };
    ASSERT_EQ(bytes.size(), sizeof expected);
    EXPECT_EQ(bytes, std::string(reinterpret_cast<const char *>(expected), sizeof expected));
}

TEST(ImageEncodingTest, ImageBytesAreSentOnlyWhenTheAcceptHeaderListsThem) {
    const struct {
        const char *accept;
        bool bytes;
    } rows[] = {
        {"application/imagebytes", true},
        {"application/json, application/imagebytes", true},
        {"application/imagebytes;q=0.9, application/json;q=0.5", true},
        {"Application/ImageBytes", true},
        {" application/imagebytes ; q=1", true},
        {"application/imagebytes;q=0", false},
        {"application/imagebytes; q=0.000", false},
        {"", false},
        {"*/*", false},
        {"application/json", false},
        {"application/imagebytesx", false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(AcceptsImageBytes(row.accept), row.bytes) << row.accept;
}

} // namespace
} // namespace corvane::alpaca
