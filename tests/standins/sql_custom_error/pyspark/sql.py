from pyspark import SqlUnavailable

raise SqlUnavailable("sql is switched off")
