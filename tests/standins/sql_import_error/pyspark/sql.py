raise ImportError("no sql here")
