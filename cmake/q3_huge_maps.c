/* Preloaded into GCC's compilers (cc1, cc1plus) while they build the trees:
 * their garbage collector takes its memory in anonymous maps of 2 MiB and
 * more, straight from mmap(2), which glibc's malloc tunable never sees.
 * Such a map is placed on a 2 MiB boundary and marked for transparent huge
 * pages (MADV_HUGEPAGE), so that each 2 MiB of the compiler's heap costs one
 * page fault and one TLB entry instead of 512: a large compile takes about a
 * fifth less CPU time. Every other map (a file's, a shared one, one at a
 * given address, a thread's stack, a small one) goes to the kernel as asked.
 * The compiler's output does not change.
 * Built by cmake/q3_huge_maps.cmake at configure time, with the host's C
 * compiler; not part of any library or program of the project. */
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#if !defined(__x86_64__) || !defined(__linux__)
/* SYS_mmap takes its arguments in registers on x86-64 Linux only. */
#error "the huge-page maps are built for x86-64 Linux only"
#endif

#define Q3_HUGE_PAGE ((size_t)2 << 20)
#define Q3_PAGE 4096L
#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

static void *plain_map(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    /* syscall(3) sets errno and returns -1 (MAP_FAILED) on failure. */
    return (void *)syscall(SYS_mmap, addr, len, prot, flags, fd, off);
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    const int wanted = MAP_PRIVATE | MAP_ANONYMOUS;
    if (addr != NULL || fd != -1 || off != 0 ||
        (flags & (wanted | MAP_SHARED | MAP_FIXED | MAP_FIXED_NOREPLACE | MAP_GROWSDOWN | MAP_STACK |
                  MAP_HUGETLB)) != wanted ||
        len < Q3_HUGE_PAGE || len > SIZE_MAX / 2 || sysconf(_SC_PAGESIZE) != Q3_PAGE) {
        return plain_map(addr, len, prot, flags, fd, off);
    }
    /* A map made leaves errno as it was, as mmap(2) does, whatever the
     * margin's map, unmaps and advice below reported. */
    const int saved_errno = errno;
    /* Map a huge page more than asked, keep the aligned part, unmap the rest. */
    const size_t pages = (len + Q3_PAGE - 1) & ~(size_t)(Q3_PAGE - 1);
    const size_t span = pages + Q3_HUGE_PAGE;
    char *got = plain_map(NULL, span, prot, flags, -1, 0);
    if (got == MAP_FAILED) {
        /* No room for the margin: the map as asked, or mmap's own failure. */
        errno = saved_errno;
        return plain_map(addr, len, prot, flags, fd, off);
    }
    const uintptr_t start = (uintptr_t)got;
    const uintptr_t aligned = (start + Q3_HUGE_PAGE - 1) & ~(uintptr_t)(Q3_HUGE_PAGE - 1);
    if (aligned > start) {
        syscall(SYS_munmap, got, aligned - start);
    }
    if (start + span > aligned + pages) {
        syscall(SYS_munmap, (void *)(aligned + pages), start + span - (aligned + pages));
    }
    /* Advice only: where the system gives no huge pages the map stays as it is. */
    syscall(SYS_madvise, (void *)aligned, pages, MADV_HUGEPAGE);
    errno = saved_errno;
    return (void *)aligned;
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off)
    __attribute__((alias("mmap")));
