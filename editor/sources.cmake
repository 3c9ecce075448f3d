# Sources of the editor and its widgets.
