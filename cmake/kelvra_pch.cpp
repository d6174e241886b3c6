// Defines one zero integer, which gives this translation unit a symbol.
int kelvra_pch_anchor = 0;
