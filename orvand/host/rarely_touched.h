// Where static buffers go that a run touches only with an option, or only
// when something goes wrong.
#ifndef ORVAND_HOST_RARELY_TOUCHED_H
#define ORVAND_HOST_RARELY_TOUCHED_H

// An untouched buffer costs no memory by itself, but amid the statics it
// parts those an idle supervisor does touch, its own and the C library's,
// across more pages. On x86-64 the linker puts the large-data section
// after every other static, so such buffers go there; it is zero-filled
// like any static. The sanitizers leave globals of a section of their
// own unchecked, so a sanitizer build keeps them in place.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define RARELY_TOUCHED [[gnu::section(".lbss")]]
#else
#define RARELY_TOUCHED
#endif

#endif
