/* What the stand-in drivers answer: there is no encoder behind them. */
#define KELBRA_NO_ENCODER 1
