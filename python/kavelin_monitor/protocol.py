"""scikit-learn's estimator protocol, without importing scikit-learn.

An estimator is known to scikit-learn by what it does, not by its class:
``get_params``/``set_params`` over the parameters its ``__init__`` takes
(what ``clone``, ``Pipeline`` and the searches use), ``__sklearn_tags__``
(what ``get_tags`` and the estimator checks read) and
``__sklearn_is_fitted__``. :class:`Parameters` gives these, so that
importing the estimator costs no import of scikit-learn (which alone takes
about a hundred times as long as starting Python); scikit-learn is imported
only when it asks for the tags, or when a method that needs it is called.
The estimator is therefore not a subclass of ``sklearn.base.BaseEstimator``.
"""

from __future__ import annotations

import inspect
from typing import Any


class Parameters:
    """The parameters of an estimator: those its ``__init__`` takes by name
    and stores unchanged as attributes of the same name."""

    @classmethod
    def _get_param_names(cls) -> list[str]:
        init = cls.__init__
        if init is object.__init__:
            return []
        found = [p for p in inspect.signature(init).parameters.values()
                 if p.name != "self" and p.kind is not p.VAR_KEYWORD]
        if any(p.kind is p.VAR_POSITIONAL for p in found):
            raise RuntimeError(f"{cls.__name__} takes *args: an estimator names every "
                               "parameter of its __init__")
        return sorted(p.name for p in found)

    def get_params(self, deep: bool = True) -> dict[str, Any]:
        """The parameters by name (deep: also those of parameters that are
        estimators themselves, as ``name__parameter``)."""
        out: dict[str, Any] = {}
        for key in self._get_param_names():
            value = getattr(self, key)
            if deep and hasattr(value, "get_params") and not isinstance(value, type):
                out.update((f"{key}__{k}", v) for k, v in value.get_params().items())
            out[key] = value
        return out

    def set_params(self, **params: Any) -> Any:
        """Set parameters by name (``name__parameter`` for one of a parameter
        that is an estimator); returns the estimator."""
        if not params:
            return self
        valid = self._get_param_names()
        nested: dict[str, dict[str, Any]] = {}
        for key, value in params.items():
            name, nesting, inner = key.partition("__")
            if name not in valid:
                raise ValueError(f"Invalid parameter {name!r} for estimator "
                                 f"{type(self).__name__}. Valid parameters are: {valid!r}.")
            if nesting:
                nested.setdefault(name, {})[inner] = value
            else:
                setattr(self, name, value)
        for name, inner_params in nested.items():
            getattr(self, name).set_params(**inner_params)
        return self

    def __repr__(self) -> str:
        # As scikit-learn prints an estimator: the parameters that differ
        # from their defaults.
        defaults = {p.name: p.default
                    for p in inspect.signature(type(self).__init__).parameters.values()}
        shown = [f"{key}={value!r}" for key, value in self.get_params(deep=False).items()
                 if not _same(value, defaults.get(key, inspect.Parameter.empty))]
        return f"{type(self).__name__}({', '.join(shown)})"

    def __sklearn_tags__(self) -> Any:
        """scikit-learn's tags of a plain estimator (no classifier, regressor
        or transformer); a subclass adjusts them."""
        from sklearn.utils import Tags, TargetTags

        return Tags(estimator_type=None, target_tags=TargetTags(required=False),
                    transformer_tags=None, regressor_tags=None, classifier_tags=None)


def _same(value: Any, default: Any) -> bool:
    if value is default:
        return True
    if type(value) is not type(default):
        return False
    try:
        return bool(value == default)
    except (TypeError, ValueError):  # arrays and the like compare element by element
        return False
