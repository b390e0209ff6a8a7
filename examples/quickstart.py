"""A first look at vovovivi: the module loads and answers."""

import vovovivi

print("vovovivi", vovovivi.__version__)
print(vovovivi.devaz_arerod())
