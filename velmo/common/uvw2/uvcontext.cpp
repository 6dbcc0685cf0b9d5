/*
 * Keeps one loop pointer per thread and fetches a context's across threads.
 */
#include "common/uvw2/uvcontext.h"

namespace orrin::uvw2 {

std::shared_ptr<uvw::loop>& UVContext::GetLoop()
{
    thread_local std::shared_ptr<uvw::loop> loop;
    return loop;
}

std::shared_ptr<uvw::loop> UVContext::GetUvLoop()
{
    // Called directly, GetLoop would read the calling thread's slot.
    return OnLoop<std::shared_ptr<uvw::loop>>(UV_FROM_HERE, [] { return GetLoop(); });
}

}  // namespace orrin::uvw2
