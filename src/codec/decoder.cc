// The decoder: help_blobToObjList's walk in the flavour SubOper selects.
#include "codec/decoder.h"

#include "codec/decoder_walk.h"

int nMsgHeaderCount = 0;
int nObjParamCount = 0;

namespace vyn::codec {

void blobToObjList(const char *data, size_t len, MsgHeader &msg) {
    // The flavour is fixed for the whole call, even if "so" overwrites SubOper.
    withFlavour(msg.SubOper, [&](auto flavour) {
        Decoder<decltype(flavour)> decoder(msg);
        decoder.walk(data, len, 0, nullptr, 0);
    });
    nObjParamCount = 0;
    nMsgHeaderCount = 0;
}

}  // namespace vyn::codec
