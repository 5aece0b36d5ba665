#pragma once

// Splits text in place at spaces, tabs and line feeds (a carriage return stays in its word).
// Stores at most capacity - 1 word starts, then a null slot; returns the number of words. A
// word that reaches the end of the text with no separator after it is not stored.
int split_line(char* text, char** words, int capacity);
