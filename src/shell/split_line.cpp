/*
 * Cuts a line into words inside the caller's own buffer: separators become NULs and the stored
 * pointers point into the text, so they live only as long as it does.
 */
#include "shell/split_line.h"

int split_line(char* text, char** words, int capacity) {
    if (capacity < 1) return 0;
    int count = 0;
    char* start = nullptr;
    for (char* p = text; *p != '\0' && count < capacity - 1; p++) {
        if (*p == ' ' || *p == '\t' || *p == '\n') {
            *p = '\0';
            if (start != nullptr) {
                words[count++] = start;
                start = nullptr;
            }
        } else if (start == nullptr) {
            start = p;
        }
    }
    words[count] = nullptr;
    return count;
}
