/* The floor under every lookup of the results store: one enumeration of the type
 * directories below a root in C, with nothing done per entry but the suffix test a lookup
 * makes. Loaded by store_bench.py through ctypes and timed there beside the module.
 */
#include <dirent.h>
#include <stdio.h>
#include <string.h>

/* Entries seen below `root`, or -1 when it cannot be listed; `*matches` counts the names
 * that end in `suffix`, compared as a lookup by ID compares them. */
long enumerate_type_dirs(const char *root, const char *suffix, long *matches) {
    const size_t suffix_length = strlen(suffix);
    long entries = 0;
    *matches = 0;
    DIR *top = opendir(root);
    if (top == NULL) return -1;
    char path[4096];
    for (struct dirent *d; (d = readdir(top)) != NULL;) {
        if (d->d_type != DT_DIR || d->d_name[0] == '.') continue;
        snprintf(path, sizeof path, "%s/%s", root, d->d_name);
        DIR *dir = opendir(path);
        if (dir == NULL) continue;
        for (struct dirent *e; (e = readdir(dir)) != NULL;) {
            const size_t n = strlen(e->d_name);
            entries++;
            *matches += n >= suffix_length && memcmp(e->d_name + n - suffix_length, suffix, suffix_length) == 0;
        }
        closedir(dir);
    }
    closedir(top);
    return entries;
}
