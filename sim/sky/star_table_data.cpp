// The star table (catalogue/tycho2-stars.bin) built into the library as it is,
// byte for byte. CORVANE_STAR_TABLE_PATH names the file; the symbols stay
// inside the library.
#include "star_table_data.h"

#include <cstddef>

#if defined(_WIN32)
#define CORVANE_TABLE_SECTION ".section .rdata,\"dr\"\n"
// Hidden visibility is an ELF notion with no counterpart directive here, so the macro expands to
// nothing.
#define CORVANE_TABLE_HIDDEN(name) ""
#else
#define CORVANE_TABLE_SECTION ".section .rodata\n"
#define CORVANE_TABLE_HIDDEN(name) ".hidden " name "\n"
#endif
#if defined(_WIN32) && defined(__i386__)
// C names carry a leading underscore on 32-bit Windows; the assembler does not add it, so the
// label must.
#define CORVANE_TABLE_SYMBOL(name) "_" name
#else
#define CORVANE_TABLE_SYMBOL(name) name
#endif
#define CORVANE_TABLE_LABEL(name)                                                                            \
    ".globl " CORVANE_TABLE_SYMBOL(name) "\n" CORVANE_TABLE_HIDDEN(CORVANE_TABLE_SYMBOL(name))               \
        CORVANE_TABLE_SYMBOL(name) ":\n"

// The end label follows the last table byte directly, so the difference of the two labels is the
// table's size. The closing .text puts the assembler back in the code section for whatever comes
// next.
asm(CORVANE_TABLE_SECTION ".balign 16\n" CORVANE_TABLE_LABEL(
    "corvane_star_table") ".incbin \"" CORVANE_STAR_TABLE_PATH
                          "\"\n" CORVANE_TABLE_LABEL("corvane_star_table_end") ".byte 0\n"
                                                                               ".text\n");

extern "C" {
extern const unsigned char corvane_star_table[];
extern const unsigned char corvane_star_table_end[];
}

namespace corvane::sim {

// The bytes last as long as the library is loaded, so a StarCatalogue may keep the span.
std::span<const unsigned char> BuiltInStarTable() {
    return {corvane_star_table, static_cast<size_t>(corvane_star_table_end - corvane_star_table)};
}

} // namespace corvane::sim
