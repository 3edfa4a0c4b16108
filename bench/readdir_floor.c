/* The floor under every lookup of the results store: enumerating the type directories
 * in C, with nothing done per entry but a suffix test. Prints the median milliseconds of
 * one full enumeration of the directories below ROOT over REPEAT runs, and the entries
 * seen in one run.
 *
 *     readdir_floor ROOT REPEAT
 */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* Names ending in an ID that no result has: read, so the test is not optimised away. */
static volatile long matches;

static long enumerate(const char *root) {
    long entries = 0;
    DIR *top = opendir(root);
    if (top == NULL) return -1;
    char path[4096];
    for (struct dirent *d; (d = readdir(top)) != NULL;) {
        if (d->d_type != DT_DIR || d->d_name[0] == '.') continue;
        snprintf(path, sizeof path, "%s/%s", root, d->d_name);
        DIR *dir = opendir(path);
        if (dir == NULL) continue;
        for (struct dirent *e; (e = readdir(dir)) != NULL;) {
            size_t n = strlen(e->d_name);
            entries++;
            matches += n > 22 && memcmp(e->d_name + n - 22, "_0000000000000000.json", 22) == 0;
        }
        closedir(dir);
    }
    closedir(top);
    return entries;
}

static int by_value(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s ROOT REPEAT\n", argv[0]);
        return 2;
    }
    int repeat = atoi(argv[2]);
    if (repeat < 1) repeat = 1;
    double *times = malloc(sizeof *times * (size_t)repeat);
    if (times == NULL) return 1;
    long entries = 0;
    for (int i = 0; i < repeat; i++) {
        double start = now_ms();
        entries = enumerate(argv[1]);
        times[i] = now_ms() - start;
    }
    if (entries < 0) {
        perror(argv[1]);
        return 1;
    }
    qsort(times, (size_t)repeat, sizeof *times, by_value);
    printf("%.3f %ld\n", times[repeat / 2], entries);
    free(times);
    return 0;
}
