# A pyspark package without its sql submodule.
