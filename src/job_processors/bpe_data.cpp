// The rank files of the two encodings, embedded as they were checked at build time
// (VANTREL_CL100K_FILE and VANTREL_O200K_FILE name the verified copies in the build tree).

#ifndef VANTREL_CL100K_FILE
#error "VANTREL_CL100K_FILE must name the verified cl100k_base rank file"
#endif
#ifndef VANTREL_O200K_FILE
#error "VANTREL_O200K_FILE must name the verified o200k_base rank file"
#endif

__asm__(".section .rodata\n"
        ".balign 16\n"
        ".global vantrel_cl100k_base_begin\n"
        "vantrel_cl100k_base_begin:\n"
        ".incbin \"" VANTREL_CL100K_FILE "\"\n"
        ".global vantrel_cl100k_base_end\n"
        "vantrel_cl100k_base_end:\n"
        ".balign 16\n"
        ".global vantrel_o200k_base_begin\n"
        "vantrel_o200k_base_begin:\n"
        ".incbin \"" VANTREL_O200K_FILE "\"\n"
        ".global vantrel_o200k_base_end\n"
        "vantrel_o200k_base_end:\n"
        ".previous\n");
