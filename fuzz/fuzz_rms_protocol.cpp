// The register service's wire protocol, as either end receives it: the
// input is a byte stream cut into frames by eNextFrame, and each frame body
// goes through every parser. A body that a parser accepts must come out of
// the matching builder byte for byte, so nothing is read that the other end
// did not write.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "rms_protocol.h"

using namespace velmora::rms;

namespace {

void vCheckFrame(const uint8_t* pucFrame, size_t uFrameLen)
{
    const std::vector<uint8_t> vecFrame(pucFrame, pucFrame + uFrameLen);
    const uint8_t* pucBody = pucFrame + kFrameHeaderSize;
    const size_t uBody = uFrameLen - kFrameHeaderSize;
    int iAccepted = 0;

    std::vector<uint16_t> vecShorts;
    if (bParseReadRequest(pucBody, uBody, vecShorts)) {
        ++iAccepted;
        AM_FUZZ_CHECK(vecReadRequest(vecShorts.data(), vecShorts.size()) == vecFrame);
    }
    if (bParseValuesReply(pucBody, uBody, vecShorts)) {
        ++iAccepted;
        AM_FUZZ_CHECK(vecValuesReply(vecShorts) == vecFrame);
    }
    if (bParseReadKnownRequest(pucBody, uBody, vecShorts)) {
        ++iAccepted;
        AM_FUZZ_CHECK(vecReadKnownRequest(vecShorts.data(), vecShorts.size()) == vecFrame);
    }
    uint64_t ullInstance = 0;
    std::vector<_SRmsKnownValue> vecKnown;
    if (bParseKnownValuesReply(pucBody, uBody, ullInstance, vecKnown)) {
        ++iAccepted;
        AM_FUZZ_CHECK(vecKnownValuesReply(ullInstance, vecKnown) == vecFrame);
    }
    std::vector<_SRmsRegPair> vecPairs;
    if (bParseWriteRequest(pucBody, uBody, vecPairs)) {
        ++iAccepted;
        AM_FUZZ_CHECK(vecWriteRequest(vecPairs) == vecFrame);
    }
    if (bParseDeliveryReply(pucBody, uBody, vecPairs)) {
        ++iAccepted;
        std::vector<uint8_t> vecOut;
        vAppendDeliveryReply(vecPairs, vecOut);
        AM_FUZZ_CHECK(vecOut == vecFrame);
    }
    std::vector<_SRmsWatchEntry> vecEntries;
    if (bParseWatchRequest(pucBody, uBody, vecEntries)) {
        ++iAccepted;
        AM_FUZZ_CHECK(vecWatchRequest(vecEntries) == vecFrame);
    }
    uint32_t uMax = 0;
    uint32_t uWaitMs = 0;
    if (bParseSubscribeRequest(pucBody, uBody, uMax, uWaitMs)) {
        ++iAccepted;
        AM_FUZZ_CHECK(uMax >= 1);
        AM_FUZZ_CHECK(vecSubscribeRequest(uMax, uWaitMs) == vecFrame);
    }
    if (bParseOkReply(pucBody, uBody)) {
        ++iAccepted;
        AM_FUZZ_CHECK(vecOkReply() == vecFrame);
    }
    uint16_t usRefused = 0;
    ERmsRefusal eWhy = ERefusedPolled;
    if (bParseRefusedReply(pucBody, uBody, usRefused, eWhy)) {
        ++iAccepted;
        AM_FUZZ_CHECK(vecRefusedReply(usRefused, eWhy) == vecFrame);
    }
    AM_FUZZ_CHECK(iAccepted <= 1);  // the type byte decides
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t uSize)
{
    size_t uPos = 0;
    for (;;) {
        size_t uFrameLen = 0;
        EFrameState eState = eNextFrame(pucData + uPos, uSize - uPos, uFrameLen);
        if (eState != EFrameComplete) {
            break;
        }
        AM_FUZZ_CHECK(uFrameLen > kFrameHeaderSize && uFrameLen <= uSize - uPos);
        vCheckFrame(pucData + uPos, uFrameLen);
        uPos += uFrameLen;
    }
    return 0;
}
