// Statistics and result record, lines 105 to 124: column statistics of the
// data and of the reconstruction error, the scaler's fitted attributes as
// lists, and the five values returned.
#include "runtime/globals.hpp"
#include "train/phases.hpp"

namespace kv::train {

namespace {

// np.<stat>(a, axis=0)
Ref by_column(PyObject* stat, PyObject* a) {
    Ref f = global_attr(S.np, stat);
    if (!f) return f;
    Ref kw = dict_of(S.axis, S.int_0);
    if (!kw) return kw;
    return call_dict(f.get(), kw.get(), a);
}

// np.<stat>(a, axis=0).tolist()
Ref column_stat(PyObject* stat, PyObject* a) {
    Ref column = by_column(stat, a);
    return column ? call_method(column.get(), S.tolist) : Ref();
}

// (np.std(error_data, axis=0) * 3).tolist(): population deviation, tripled before tolist.
Ref tripled_std(PyObject* error_data) {
    Ref s = by_column(S.std_, error_data);
    if (!s) return s;
    Ref tripled = Ref::steal(PyNumber_Multiply(s.get(), S.int_3));
    return tripled ? call_method(tripled.get(), S.tolist) : Ref();
}

// np.mean(np.array(result["pre_s"])).tolist(): one host float.
Ref mean_of_pre_s(PyObject* result) {
    Ref mean = global_attr(S.np, S.mean);
    if (!mean) return mean;
    Ref array = global_attr(S.np, S.array);
    if (!array) return array;
    Ref pre_s = getitem(result, S.pre_s);
    if (!pre_s) return pre_s;
    Ref values = call(array.get(), pre_s.get());
    if (!values) return values;
    Ref m = call(mean.get(), values.get());
    return m ? call_method(m.get(), S.tolist) : Ref();
}

// mms.<attr>.tolist(), a fitted attribute of the scaler as a list.
Ref fitted_list(PyObject* mms, PyObject* attr) {
    Ref value = getattr(mms, attr);
    return value ? call_method(value.get(), S.tolist) : Ref();
}

// d[key] = value, consuming a value that may be null from a failed step.
int store(PyObject* d, PyObject* key, Ref value) {
    return value ? PyDict_SetItem(d, key, value.get()) : -1;
}

}  // namespace

PyObject* record(Locals& l, int& line) {
    // 105  result = {}
    l.result = Ref::steal(PyDict_New());
    if (!l.result) { line = 105; return nullptr; }
    PyObject* result = l.result.get();

    // 106 to 111  result[key] = np.<stat>(data, axis=0).tolist()
    if (store(result, S.train_max, column_stat(S.max, l.train_data)) < 0) { line = 106; return nullptr; }
    if (store(result, S.train_min, column_stat(S.min, l.train_data)) < 0) { line = 107; return nullptr; }
    if (store(result, S.train_ave, column_stat(S.average, l.train_data)) < 0) { line = 108; return nullptr; }
    if (store(result, S.pre_max, column_stat(S.max, l.error_data.get())) < 0) { line = 109; return nullptr; }
    if (store(result, S.pre_min, column_stat(S.min, l.error_data.get())) < 0) { line = 110; return nullptr; }
    if (store(result, S.pre_ave, column_stat(S.average, l.error_data.get())) < 0) { line = 111; return nullptr; }
    // 112  result["pre_s"] = (np.std(error_data, axis=0) * 3).tolist()
    if (store(result, S.pre_s, tripled_std(l.error_data.get())) < 0) { line = 112; return nullptr; }
    // 113  result["pre_s_ave"] = np.mean(np.array(result["pre_s"])).tolist()
    if (store(result, S.pre_s_ave, mean_of_pre_s(result)) < 0) { line = 113; return nullptr; }

    // 114  mms_new = {}
    l.mms_new = Ref::steal(PyDict_New());
    if (!l.mms_new) { line = 114; return nullptr; }
    PyObject* mms_new = l.mms_new.get();
    // 115 to 119  mms_new[attr] = mms.<attr>.tolist()
    PyObject* mms = l.mms.get();
    if (store(mms_new, S.data_max_, fitted_list(mms, S.data_max_)) < 0) { line = 115; return nullptr; }
    if (store(mms_new, S.data_min_, fitted_list(mms, S.data_min_)) < 0) { line = 116; return nullptr; }
    if (store(mms_new, S.data_range_, fitted_list(mms, S.data_range_)) < 0) { line = 117; return nullptr; }
    if (store(mms_new, S.min_, fitted_list(mms, S.min_)) < 0) { line = 118; return nullptr; }
    if (store(mms_new, S.scale_, fitted_list(mms, S.scale_)) < 0) { line = 119; return nullptr; }

    // 120 to 123  the scaler record and the very objects of the returned tuple
    if (PyDict_SetItem(result, S.mms, mms_new) < 0) { line = 120; return nullptr; }
    if (PyDict_SetItem(result, S.filepath, l.model.get()) < 0) { line = 121; return nullptr; }
    if (PyDict_SetItem(result, S.spe, l.spe.get()) < 0) { line = 122; return nullptr; }
    if (PyDict_SetItem(result, S.r2, l.r2.get()) < 0) { line = 123; return nullptr; }

    // 124  return mms, model, spe, r2, result
    PyObject* out = PyTuple_Pack(5, mms, l.model.get(), l.spe.get(), l.r2.get(), result);
    if (!out) { line = 124; return nullptr; }
    return out;
}

}  // namespace kv::train
