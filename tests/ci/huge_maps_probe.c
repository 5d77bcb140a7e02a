/* Run by huge_maps_test.sh with cmake/q3_huge_maps.c preloaded: the maps it
 * changes (anonymous, private, no address, 2 MiB or more) come back on a
 * 2 MiB boundary, marked for huge pages, usable over their whole length,
 * holding no more address space than asked; every other map is the kernel's
 * own, and a failure is reported as mmap(2) reports it. Prints one line per
 * failed check and exits 1 after any. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#define MIB ((size_t)1 << 20)

static int failures;

static void check(int ok, const char *what)
{
    if (!ok) {
        printf("FAILED: %s\n", what);
        failures++;
    }
}

/* Total size of the process's maps, from /proc/self/maps. */
static size_t mapped_bytes(void)
{
    FILE *f = fopen("/proc/self/maps", "r");
    size_t total = 0;
    unsigned long lo, hi;
    char line[512];
    if (f == NULL) {
        return 0;
    }
    while (fgets(line, sizeof line, f) != NULL) {
        if (sscanf(line, "%lx-%lx", &lo, &hi) == 2) {
            total += hi - lo;
        }
    }
    fclose(f);
    return total;
}

/* Whether the map holding addr carries the huge-page advice ("hg"). */
static int advised_huge(void *addr)
{
    FILE *f = fopen("/proc/self/smaps", "r");
    unsigned long lo, hi, at = (unsigned long)addr;
    int inside = 0, found = 0;
    char line[512];
    if (f == NULL) {
        return 0;
    }
    while (fgets(line, sizeof line, f) != NULL) {
        if (sscanf(line, "%lx-%lx ", &lo, &hi) == 2) {
            inside = at >= lo && at < hi;
        } else if (inside && strncmp(line, "VmFlags:", 8) == 0) {
            found = strstr(line, " hg") != NULL;
            break;
        }
    }
    fclose(f);
    return found;
}

int main(void)
{
    /* Without transparent huge pages in the kernel there is no advice to see. */
    const int kernel_thp = access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) == 0;
    const size_t sizes[] = {2 * MIB, 2 * MIB + 1, 5 * MIB + 4096, 64 * MIB};
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        const size_t len = sizes[i], pages = (len + 4095) & ~(size_t)4095;
        const size_t before = mapped_bytes();
        errno = 4242;
        unsigned char *p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        check(p != MAP_FAILED, "a large anonymous map is made");
        check(errno == 4242, "a large anonymous map made leaves errno alone");
        if (p == MAP_FAILED) {
            continue;
        }
        check(((uintptr_t)p & (2 * MIB - 1)) == 0, "a large anonymous map starts on a 2 MiB boundary");
        check(mapped_bytes() - before == pages, "a large anonymous map holds what was asked, no more");
        check(!kernel_thp || advised_huge(p), "a large anonymous map is advised huge pages");
        p[0] = 1;
        p[len - 1] = 2;
        check(p[0] == 1 && p[len - 1] == 2 && p[len / 2] == 0, "a large anonymous map is zeroed and writable");
        check(munmap(p, len) == 0, "a large anonymous map is unmapped");
        check(mapped_bytes() == before, "nothing of a large anonymous map is left after munmap");
    }

    /* Small, shared, stack, fixed and file maps are left as the kernel makes them. */
    void *small = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    check(small != MAP_FAILED && !advised_huge(small), "a small map is the kernel's own");
    void *shared = mmap(NULL, 4 * MIB, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    check(shared != MAP_FAILED && !advised_huge(shared), "a shared map is the kernel's own");
    void *stack = mmap(NULL, 8 * MIB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    check(stack != MAP_FAILED && !advised_huge(stack), "a thread's stack is the kernel's own");
    void *hole = mmap(NULL, 8 * MIB, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    check(hole != MAP_FAILED, "a reservation is made");
    if (hole != MAP_FAILED) {
        char *want = (char *)hole + 4096;
        void *fixed = mmap(want, 4 * MIB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        check(fixed == want, "a fixed map lands where asked");
        munmap(hole, 8 * MIB);
    }
    char name[] = "/tmp/q3_huge_maps_probe.XXXXXX";
    int fd = mkstemp(name);
    check(fd >= 0, "a scratch file is made");
    if (fd >= 0) {
        unlink(name);
        check(ftruncate(fd, 3 * MIB) == 0 && pwrite(fd, "q3", 2, MIB) == 2, "the scratch file is written");
        char *file = mmap(NULL, 3 * MIB, PROT_READ, MAP_PRIVATE, fd, 0);
        check(file != MAP_FAILED && memcmp(file + MIB, "q3", 2) == 0, "a file map reads the file");
        close(fd);
    }

    /* Failures are mmap's own: MAP_FAILED and its errno. */
    errno = 0;
    void *odd = mmap(NULL, 4 * MIB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 1);
    check(odd == MAP_FAILED && errno == EINVAL, "an offset off a page returns MAP_FAILED with EINVAL");
    errno = 0;
    void *bad = mmap(NULL, SIZE_MAX - 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    check(bad == MAP_FAILED && errno == ENOMEM, "an impossible map returns MAP_FAILED with ENOMEM");
    errno = 0;
    bad = mmap64(NULL, (size_t)1 << 48, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    check(bad == MAP_FAILED && errno == ENOMEM, "a map beyond the address space returns MAP_FAILED with ENOMEM");
    unsigned char *p64 = mmap64(NULL, 3 * MIB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    check(p64 != MAP_FAILED && ((uintptr_t)p64 & (2 * MIB - 1)) == 0, "mmap64 is changed as mmap is");

    /* Address space for the map asked but not for the margin that aligns
     * it: the map as asked; then not even for that: the kernel's ENOMEM. */
    struct rlimit was;
    check(getrlimit(RLIMIT_AS, &was) == 0, "the address space limit is read");
    struct rlimit tight = was;
    tight.rlim_cur = mapped_bytes() + 8 * MIB + MIB;
    check(setrlimit(RLIMIT_AS, &tight) == 0, "the address space is limited");
    errno = 4242;
    void *near = mmap(NULL, 8 * MIB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    check(near != MAP_FAILED, "a map without room for its margin is still made");
    check(errno == 4242, "a map made without its margin leaves errno alone");
    errno = 0;
    bad = mmap(NULL, 8 * MIB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    check(bad == MAP_FAILED && errno == ENOMEM, "a map beyond the limit returns MAP_FAILED with ENOMEM");
    if (near != MAP_FAILED) {
        munmap(near, 8 * MIB);
    }
    setrlimit(RLIMIT_AS, &was);

    if (failures == 0) {
        printf("huge maps: all checks passed\n");
    }
    return failures == 0 ? 0 : 1;
}
