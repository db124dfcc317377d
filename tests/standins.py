"""Stand-ins for the libraries the module imports, as the source of a child
interpreter's first lines: the child stays small (a fork is cheap, an
embedded interpreter starts fast) and the module's own import is all that
runs. AutoEncoder and RMSELoss derive from a plain class; nothing trains."""

LIBRARIES = '''
import sys, types
def stand_in(name, **attrs):
    m = types.ModuleType(name)
    vars(m).update(attrs)
    sys.modules[name] = m
    return m
class Module:
    pass
stand_in("torch", nn=stand_in("torch.nn", Module=Module),
         utils=stand_in("torch.utils", data=stand_in("torch.utils.data")),
         autograd=stand_in("torch.autograd", Variable=object))
stand_in("numpy"), stand_in("pandas")
stand_in("sklearn", metrics=stand_in("sklearn.metrics", r2_score=len),
         preprocessing=stand_in("sklearn.preprocessing", MinMaxScaler=object))
del stand_in, Module
import json
'''
