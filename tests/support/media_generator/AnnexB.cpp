/*
 * Scans for 00 00 01 and closes each unit where the next start code begins; trimming its trailing
 * zeros also removes the extra zero of a 4-byte code.
 */
#include "AnnexB.h"

namespace media_gen {

std::vector<NalRef> SplitAnnexB(const uint8_t* data, std::size_t size)
{
    std::vector<NalRef> out;
    std::size_t i = 0;
    bool open = false;
    NalRef cur;
    auto close = [&](std::size_t end) {
        while (end > cur.offset && data[end - 1] == 0) {
            --end;
        }
        if (end > cur.offset) {
            cur.size = end - cur.offset;
            out.push_back(cur);
        }
    };
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (open) {
                close(i);
            }
            // For 00 00 00 01 65 the match is at i = 1, giving offset 4 and start_code 0.
            cur = NalRef{i + 3, 0, (i > 0 && data[i - 1] == 0) ? i - 1 : i};
            open = true;
            i += 3;
        } else {
            ++i;
        }
    }
    if (open) {
        close(size);
    }
    return out;
}

}  // namespace media_gen
