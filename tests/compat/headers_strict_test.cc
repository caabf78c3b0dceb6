// Links the strict-C99 translation unit and calls through it.
#include <gtest/gtest.h>

#include "ubox.h"

extern "C" int compat_strict_count_children(struct blob_attr *attr);

TEST(HeadersStrict, C99TranslationUnitWorks)
{
    blob_buf b{};
    blobmsg_buf_init(&b);
    blobmsg_add_u8(&b, "a", 1);
    blobmsg_add_u8(&b, "b", 2);
    EXPECT_EQ(2, compat_strict_count_children(b.head));
    blob_buf_free(&b);
}
