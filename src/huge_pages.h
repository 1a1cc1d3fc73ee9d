#ifndef VARKUM_HUGE_PAGES_H
#define VARKUM_HUGE_PAGES_H

#include <cstddef>

// Asks the kernel to back the 2 MiB-aligned interior of [data, data + bytes)
// with transparent huge pages, for a range that is about to be written
// whole. A hint only: it never fails, prints nothing and leaves errno as it
// was. Does nothing for small ranges, off Linux, or when built with
// -DVARKUM_NO_HUGE_PAGES.
void advise_huge_pages(void* data, std::size_t bytes);

#endif
